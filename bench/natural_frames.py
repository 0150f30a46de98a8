"""Natural test content for the codec benchmarks: scikit-image's sample
photographs laid out as one mosaic, panned and zoomed across a 1920x1080
frame, and the library's test pattern (tests/support/TestPattern.h) for contrast.

Bench-only packages: scripts/requirements-bench.txt.
"""

import numpy as np

from kestrelvid_tools import pattern

PHOTOS = ("astronaut", "coffee", "chelsea", "rocket", "immunohistochemistry", "retina")


def _mosaic(tileHeight=720):
    from skimage import data, transform

    tiles = []
    for name in PHOTOS:
        image = getattr(data, name)()
        if image.shape[2] == 4:
            image = image[:, :, :3]
        scale = tileHeight / image.shape[0]
        width = int(round(image.shape[1] * scale))
        tiles.append((transform.resize(image, (tileHeight, width), order=3, anti_aliasing=True) * 255).clip(0, 255))
    rows = [np.concatenate(tiles[:3], axis=1), np.concatenate(tiles[3:], axis=1)]
    width = min(row.shape[1] for row in rows)
    return np.concatenate([row[:, :width] for row in rows], axis=0).astype(np.uint8)


def _crop(canvas, top, left, height, width, outHeight, outWidth):
    """Bilinear resample of canvas[top:top+height, left:left+width] to outHeight x outWidth."""
    ys = top + (np.arange(outHeight) + 0.5) * height / outHeight - 0.5
    xs = left + (np.arange(outWidth) + 0.5) * width / outWidth - 0.5
    y0 = np.clip(np.floor(ys).astype(int), 0, canvas.shape[0] - 2)
    x0 = np.clip(np.floor(xs).astype(int), 0, canvas.shape[1] - 2)
    fy = (ys - y0)[:, None, None]
    fx = (xs - x0)[None, :, None]
    c = canvas.astype(np.float32)
    top_ = c[y0][:, x0] * (1 - fx) + c[y0][:, x0 + 1] * fx
    bottom = c[y0 + 1][:, x0] * (1 - fx) + c[y0 + 1][:, x0 + 1] * fx
    return (top_ * (1 - fy) + bottom * fy + 0.5).clip(0, 255).astype(np.uint8)


def naturalFrames(count, width=1920, height=1080):
    """count RGB frames (height x width x 3, uint8): the window pans across the
    mosaic and zooms between 1.0 and 0.6 of its height."""
    canvas = _mosaic()
    frames = []
    for f in range(count):
        t = f / max(count - 1, 1)
        zoom = 1.0 - 0.4 * t
        windowHeight = canvas.shape[0] * zoom
        windowWidth = windowHeight * width / height
        windowWidth = min(windowWidth, canvas.shape[1] - 2)
        windowHeight = windowWidth * height / width
        left = (canvas.shape[1] - windowWidth - 1) * t
        top = (canvas.shape[0] - windowHeight - 1) * (0.5 - 0.5 * np.cos(np.pi * t))
        frames.append(_crop(canvas, top, left, windowHeight, windowWidth, height, width))
    return frames


def patternFrames(count, width=1920, height=1080):
    """The BGRX test pattern of tests/support/TestPattern.h, returned as RGB frames."""
    make = pattern.ramp(height, width, 4)
    return [np.ascontiguousarray(make(f)[:, :, 2::-1]) for f in range(count)]


def rgbToYuv422(rgb):
    """BT.709 studio range (Y 16..235, Cb/Cr 16..240), chroma averaged over
    each horizontal pair: the planes every candidate codes."""
    c = rgb.astype(np.float32)
    r, g, b = c[..., 0], c[..., 1], c[..., 2]
    ey = 0.2126 * r + 0.7152 * g + 0.0722 * b
    y = 16 + ey * (219 / 255)
    cb = 128 + (b - ey) * (224 / 255 / 1.8556)
    cr = 128 + (r - ey) * (224 / 255 / 1.5748)
    cb = 0.5 * (cb[:, 0::2] + cb[:, 1::2])
    cr = 0.5 * (cr[:, 0::2] + cr[:, 1::2])
    return [np.ascontiguousarray((p + 0.5).clip(0, 255).astype(np.uint8)) for p in (y, cb, cr)]


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)
