"use strict";
// One WebSocket to the monitor: it pushes the state every second, the levels
// ten times a second, each new thumbnail at the thumbnail rate and, for the
// source shown full size, each frame. The page says which source that is.
// Every text from the server (source names above all) goes into the page as
// text, never markup. Links name a source by its name (#source=NAME), so
// they survive the source's restart and the monitor's.

const SVG = "http://www.w3.org/2000/svg";
const HISTORY_S = 60;
const METER_FLOOR_DB = -60;
// The marks of the meters' scale, in dBFS.
const METER_MARKS = [0, -6, -12, -20, -40, -60];
const THUMBNAIL = 0, FULL_FRAME = 1;
const grid = document.getElementById("sources");
const empty = document.getElementById("empty");
const summary = document.getElementById("summary");
const filter = document.getElementById("filter");
const live = document.getElementById("live");
const liveImage = live.querySelector(".picture img");
const liveWaiting = live.querySelector(".waiting");
const cards = new Map();  // key (the source's name) -> card
let latest = new Map();   // key -> the source's last state
let levels = {};          // key -> [[peak dBFS, RMS dBFS] per channel]
let liveKey = null;
let socket = null;
// Seen by tests: what arrived and what is shown.
window.monitorState = {thumbnails: 0, thumbnailTimes: [], frames: 0, liveSize: null, connected: false};

function element(tag, className, parent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (parent) parent.appendChild(node);
  return node;
}

function svgElement(tag, attributes, parent) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  parent.appendChild(node);
  return node;
}

function number(value, digits) {
  return value === null || value === undefined ? "–" : value.toFixed(digits);
}

// The format as the source sends it, and as delivered when that differs.
function formatText(s) {
  if (!s.sentFourcc || s.sentFourcc === s.fourcc) return s.fourcc;
  return `${s.sentFourcc} (delivered as ${s.fourcc})`;
}

function factsText(s) {
  if (s.width === null) return "no frame yet";
  const rate = s.rate === null ? "rate unknown" : `${number(s.rate, 2)} fps`;
  return `${s.width}×${s.height} ${formatText(s)} · ${rate} · ${s.bandwidth === "lowest" ? "preview" : "full"}`;
}

function statsText(s) {
  const count = value => value === null || value === undefined ? "–" : String(value);
  return `received ${number(s.fps, 1)} fps · latency ${number(s.latencyMs, 1)} ms\n` +
         `dropped ${count(s.dropped)} · frames ${count(s.delivered)}`;
}

function niceTop(value) {
  const top = Math.max(1, value) * 1.15;
  const step = Math.pow(10, Math.floor(Math.log10(top)));
  return Math.ceil(top / step) * step;
}

// Frame rate (left axis) and latency (right axis) over the last minute, with
// the time axis below: each axis labelled with its unit and its range.
function drawPlot(svg, history) {
  const width = Math.max(1, Math.round(svg.getBoundingClientRect().width));
  const height = Math.max(1, Math.round(svg.getBoundingClientRect().height));
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  svg.replaceChildren();
  const left = 30, right = width - 34, top = 4, bottom = height - 12;
  svgElement("line", {class: "axis", x1: left, y1: top, x2: left, y2: bottom}, svg);
  svgElement("line", {class: "axis", x1: right, y1: top, x2: right, y2: bottom}, svg);
  svgElement("line", {class: "axis", x1: left, y1: bottom, x2: right, y2: bottom}, svg);
  const text = (className, x, y, anchor, content) => {
    const node = svgElement("text", {class: className, x, y, "text-anchor": anchor}, svg);
    node.textContent = content;
  };
  const series = [[1, "fps", "fps", left - 3, "end"], [2, "latency", "ms", right + 3, "start"]];
  for (const [column, className, unit, x, anchor] of series) {
    const values = history.map(h => h[column]).filter(v => v !== null);
    const scale = niceTop(values.length ? Math.max(...values) : 1);
    const points = history.filter(h => h[column] !== null).map(h => [
      (left + (h[0] + HISTORY_S) / HISTORY_S * (right - left)).toFixed(1),
      (bottom - h[column] / scale * (bottom - top)).toFixed(1)]);
    if (points.length > 1) {
      svgElement("polyline", {class: className, points: points.map(p => p.join(",")).join(" ")}, svg);
    }
    text(`${className} axisLabel`, x, top + 8, anchor, `${scale} ${unit}`);
    text(`${className} axisLabel`, x, bottom, anchor, `0 ${unit}`);
  }
  text("axisLabel", left, height - 2, "start", `−${HISTORY_S} s`);
  text("axisLabel", (left + right) / 2, height - 2, "middle", "time");
  text("axisLabel", right, height - 2, "end", "now");
}

// The source's tally as its sender reports it (from all its receivers).
function drawTally(node, s) {
  for (const kind of ["program", "preview"]) {
    const light = node.querySelector(`.${kind}`);
    light.classList.toggle("on", s.tally[kind]);
    light.title = `${kind}: ${s.tally[kind] ? "on" : "off"}` +
                  (s.ownTally[kind] ? " (this monitor asks for it too)" : "");
  }
}

const share = db => Math.max(0, Math.min(1, (db - METER_FLOOR_DB) / -METER_FLOOR_DB)) * 100;

// The meters' block: its bars in a box of fixed height, a dBFS scale with
// marks and numbers below, and the loudest channel's figures; "no audio"
// while none comes. Every card's block has the same height.
function makeMeters(node) {
  const bars = element("div", "bars", node);
  const scale = element("div", "scale", node);
  for (const db of METER_MARKS) {
    const mark = element("span", "mark", scale);
    mark.style.left = `${share(db)}%`;
    mark.textContent = db === 0 ? "0" : `−${-db}`;
  }
  const readout = element("div", "readout", node);
  return {bars, readout};
}

// One bar per channel: RMS as the filled part, peak as a marker, both on the
// scale from METER_FLOOR_DB to 0 dBFS.
function drawMeters(node, channels) {
  if (!node.meterParts) node.meterParts = makeMeters(node);
  const {bars, readout} = node.meterParts;
  channels = channels || [];
  node.classList.toggle("silent", channels.length === 0);
  while (bars.children.length > channels.length) bars.lastChild.remove();
  channels.forEach(([peak, rms], index) => {
    let meter = bars.children[index];
    if (!meter) {
      meter = element("div", "meter", bars);
      element("div", "rms", meter);
      element("div", "peak", meter);
    }
    meter.querySelector(".rms").style.width = `${share(rms)}%`;
    meter.querySelector(".peak").style.left = `${share(peak)}%`;
    meter.classList.toggle("hot", peak > -1);
    meter.dataset.peak = peak;
    meter.dataset.rms = rms;
    meter.title = `channel ${index + 1}: peak ${peak.toFixed(1)} dBFS, RMS ${rms.toFixed(1)} dBFS`;
  });
  if (channels.length === 0) {
    readout.textContent = "no audio";
  } else {
    const loudest = channels.reduce((a, b) => (b[0] > a[0] ? b : a));
    readout.textContent = `${channels.length} ch · peak ${loudest[0].toFixed(1)} · ` +
                          `RMS ${loudest[1].toFixed(1)} dBFS`;
  }
}

function makeCard(s) {
  const root = element("button", "source", grid);
  root.type = "button";
  const thumb = element("img", "thumb", root);
  thumb.alt = "";
  const staleMark = element("div", "staleMark", root);
  const lostMark = element("div", "lostMark", root);
  const tally = element("span", "tally", root);
  element("span", "light program", tally).textContent = "PGM";
  element("span", "light preview", tally).textContent = "PVW";
  const meters = element("div", "meters", root);
  const text = element("div", "text", root);
  const card = {
    root, thumb, staleMark, lostMark, tally, meters,
    name: element("div", "name", text),
    facts: element("div", "facts", text),
    stats: element("div", "stats", text),
    status: element("div", "status", text),
    plot: svgElement("svg", {class: "plot"}, root),
    url: null,
  };
  root.dataset.key = s.key;
  drawMeters(meters, []);
  root.addEventListener("click", () => { location.hash = `#source=${encodeURIComponent(s.key)}`; });
  cards.set(s.key, card);
  return card;
}

function updateCard(card, s) {
  card.name.textContent = s.name;
  card.name.title = s.name;
  card.facts.textContent = factsText(s);
  card.facts.title = factsText(s);
  card.root.classList.toggle("onProgram", s.tally.program);
  card.root.classList.toggle("onPreview", s.tally.preview);
  card.stats.textContent = statsText(s);
  card.status.textContent = s.status === "connected" ? "" : s.status;
  card.root.classList.toggle("stale", s.stale);
  card.staleMark.hidden = !s.stale;
  card.staleMark.textContent = s.stale ? `no picture for ${Math.round(s.pictureAge)} s` : "";
  card.root.classList.toggle("lost", s.lost);
  card.lostMark.hidden = !s.lost;
  card.lostMark.textContent = s.lost ? `lost · last seen ${s.lastSeen}` : "";
  drawTally(card.tally, s);
  drawPlot(card.plot, s.history);
}

function applyFilter() {
  const wanted = filter.value.trim().toLowerCase();
  let shown = 0;
  for (const [key, card] of cards) {
    card.root.hidden = wanted !== "" && !latest.get(key).name.toLowerCase().includes(wanted);
    if (!card.root.hidden) shown += 1;
  }
  const total = cards.size;
  summary.textContent = `${total} source${total === 1 ? "" : "s"}` + (shown < total ? `, ${shown} shown` : "");
}

function render(list) {
  latest = new Map(list.map(s => [s.key, s]));
  for (const [key, card] of cards) {
    if (!latest.has(key)) {
      if (card.url) URL.revokeObjectURL(card.url);
      card.root.remove();
      cards.delete(key);
    }
  }
  // Sorted by name, whatever order they appeared in.
  const sorted = [...list].sort((a, b) => a.name.localeCompare(b.name));
  for (const s of sorted) updateCard(cards.get(s.key) || makeCard(s), s);
  const order = sorted.map(s => s.key);
  if ([...grid.children].some((node, index) => node.dataset.key !== order[index])) {
    for (const key of order) grid.appendChild(cards.get(key).root);
  }
  empty.hidden = list.length > 0;
  applyFilter();
  if (liveKey !== null) updateLive();
}

function updateLive() {
  const s = latest.get(liveKey);
  liveWaiting.textContent = s ? "" : `waiting for ${liveKey} to be visible`;
  live.querySelector(".name").textContent = s ? s.name : liveKey;
  live.querySelector(".facts").textContent = s ? factsText(s) : "";
  live.querySelector(".stats").textContent = s ? statsText(s) : "";
  if (s) drawTally(live.querySelector(".tally"), s);
  drawPlot(live.querySelector(".plot"), s ? s.history : []);
}

function showImage(image, blob, previous) {
  const url = URL.createObjectURL(blob);
  image.src = url;
  if (previous) URL.revokeObjectURL(previous);
  return url;
}

let liveUrl = null;
function received(data) {
  const view = new DataView(data);
  const kind = view.getUint8(0);
  const length = view.getUint32(1);
  const header = JSON.parse(new TextDecoder().decode(new Uint8Array(data, 5, length)));
  const blob = new Blob([new Uint8Array(data, 5 + length)], {type: "image/jpeg"});
  if (kind === THUMBNAIL) {
    const card = cards.get(header.key);
    if (!card) return;
    card.url = showImage(card.thumb, blob, card.url);
    monitorState.thumbnails += 1;
    monitorState.thumbnailTimes.push(performance.now());
    if (monitorState.thumbnailTimes.length > 200) monitorState.thumbnailTimes.shift();
  } else if (kind === FULL_FRAME && header.key === liveKey) {
    liveUrl = showImage(liveImage, blob, liveUrl);
    liveImage.hidden = false;
    monitorState.frames += 1;
    monitorState.liveSize = [header.width, header.height];
  }
}

function connect() {
  socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`);
  socket.binaryType = "arraybuffer";
  socket.onopen = () => {
    monitorState.connected = true;
    if (liveKey !== null) socket.send(JSON.stringify({view: liveKey}));
  };
  socket.onmessage = event => {
    if (typeof event.data !== "string") { received(event.data); return; }
    const message = JSON.parse(event.data);
    if (message.type === "state") {
      render(message.sources);
    } else if (message.type === "levels") {
      levels = message.levels;
      for (const [key, card] of cards) drawMeters(card.meters, levels[key]);
      if (liveKey !== null) drawMeters(live.querySelector(".meters"), levels[liveKey]);
    }
  };
  // The monitor restarted or went: the page tries again and keeps its view.
  socket.onclose = () => {
    monitorState.connected = false;
    summary.textContent = "the monitor does not answer";
    setTimeout(connect, 1000);
  };
}

function showHash() {
  const match = /^#source=(.+)$/.exec(location.hash);
  liveKey = match ? decodeURIComponent(match[1]) : null;
  live.hidden = liveKey === null;
  liveImage.hidden = true;
  monitorState.liveSize = null;
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({view: liveKey}));
  if (liveKey === null && document.fullscreenElement) document.exitFullscreen();
  if (liveKey !== null) updateLive();
}

function toggleFullscreen() {
  if (document.fullscreenElement) document.exitFullscreen();
  else live.requestFullscreen().catch(() => {});
}

document.getElementById("close").addEventListener("click", () => { location.hash = ""; });
document.getElementById("fullscreen").addEventListener("click", toggleFullscreen);
document.addEventListener("keydown", event => {
  if (event.target === filter) return;
  if (event.key === "Escape" && !document.fullscreenElement) location.hash = "";
  if (event.key === "f" && liveKey !== null) toggleFullscreen();
});
filter.addEventListener("input", applyFilter);
window.addEventListener("hashchange", showHash);
showHash();
connect();
