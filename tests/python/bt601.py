"""BT.601 as the library converts UYVY: studio range to full range, in the
8-bit integer form of pixel/kernels/Bt601.h."""

import numpy as np


def bt601_bgr(rows, width, height):
    """Blue, green, red of each pixel of packed UYVY rows, from the formula."""
    groups = rows.reshape(height, width // 2, 4).astype(np.int32)
    d = groups[..., 0:1] - 128
    e = groups[..., 2:3] - 128
    c = groups[..., 1::2] - 16  # Y0 and Y1 of each group
    red = (298 * c + 409 * e + 128) >> 8
    green = (298 * c - 100 * d - 208 * e + 128) >> 8
    blue = (298 * c + 516 * d + 128) >> 8
    return np.stack([blue, green, red], axis=-1).clip(0, 255).astype(np.uint8).reshape(height, width, 3)
