"use strict";
// Polls the server's state once a second and draws it. Every text from the
// server (source names above all) goes into the page as text, never markup.

const SVG = "http://www.w3.org/2000/svg";
const HISTORY_S = 60;
const grid = document.getElementById("sources");
const empty = document.getElementById("empty");
const summary = document.getElementById("summary");
const live = document.getElementById("live");
const liveImage = live.querySelector(".picture img");
const cards = new Map();  // id -> {root, thumb, name, facts, stats, status, plot, thumbnail}
let latest = new Map();   // id -> the source's last state
let liveId = null;
let liveGeneration = 0;

function element(tag, className, parent) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (parent) parent.appendChild(node);
  return node;
}

function number(value, digits) {
  return value === null || value === undefined ? "–" : value.toFixed(digits);
}

function factsText(s) {
  if (s.width === null) return "no frame yet";
  const rate = s.rate === null ? "rate unknown" : `${number(s.rate, 2)} frames/s`;
  return `${s.width}×${s.height} ${s.fourcc} · ${rate}`;
}

function statsText(s) {
  const count = value => value === null || value === undefined ? "–" : String(value);
  return `received ${number(s.fps, 1)} fps · latency ${number(s.latencyMs, 1)} ms\n` +
         `dropped ${count(s.dropped)} · frames ${count(s.delivered)}`;
}

function polyline(svg, className, points) {
  const line = document.createElementNS(SVG, "polyline");
  line.setAttribute("class", className);
  line.setAttribute("points", points.map(p => p.join(",")).join(" "));
  svg.appendChild(line);
}

function label(svg, className, x, text) {
  const node = document.createElementNS(SVG, "text");
  node.setAttribute("class", className);
  node.setAttribute("x", x);
  node.setAttribute("y", 11);
  node.textContent = text;
  svg.appendChild(node);
}

// Frame rate and latency over the last minute, each on its own scale.
function drawPlot(svg, history) {
  const width = Math.max(1, Math.round(svg.getBoundingClientRect().width));
  const height = Math.max(1, Math.round(svg.getBoundingClientRect().height));
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  svg.replaceChildren();
  const top = 14;
  const series = [[1, "fps", "fps"], [2, "latency", "ms"]];
  let x = 4;
  for (const [column, className, unit] of series) {
    const values = history.map(h => h[column]).filter(v => v !== null);
    const scale = Math.max(1, ...values) * 1.15;
    const points = history.filter(h => h[column] !== null).map(h => [
      ((h[0] + HISTORY_S) / HISTORY_S * width).toFixed(1),
      (height - 2 - h[column] / scale * (height - top - 2)).toFixed(1)]);
    if (points.length > 1) polyline(svg, className, points);
    const last = values.length ? values[values.length - 1] : null;
    label(svg, className, x, `${className === "fps" ? "frame rate" : "latency"} ${number(last, 1)} ${unit}`);
    x += width / 2;
  }
}

function makeCard(s) {
  const root = element("button", "source", grid);
  root.type = "button";
  root.dataset.id = s.id;
  const thumb = element("img", "thumb", root);
  thumb.alt = "";
  const text = element("div", "text", root);
  const card = {
    root, thumb,
    name: element("div", "name", text),
    facts: element("div", "facts", text),
    stats: element("div", "stats", text),
    status: element("div", "status", text),
    plot: document.createElementNS(SVG, "svg"),
    thumbnail: null,
  };
  card.plot.setAttribute("class", "plot");
  root.appendChild(card.plot);
  root.addEventListener("click", () => { location.hash = `#source-${s.id}`; });
  cards.set(s.id, card);
  return card;
}

function updateCard(card, s) {
  card.name.textContent = s.name;
  card.name.title = s.name;
  card.facts.textContent = factsText(s);
  card.stats.textContent = statsText(s);
  card.status.textContent = s.status === "connected" ? "" : s.status;
  if (s.thumbnail !== null && s.thumbnail !== card.thumbnail) {
    card.thumbnail = s.thumbnail;
    card.thumb.src = `/thumbnail/${s.id}.jpg?frame=${s.thumbnail}`;
  }
  drawPlot(card.plot, s.history);
}

function updateLive() {
  const s = latest.get(liveId);
  liveImage.hidden = !s;
  if (!s) {
    live.querySelector(".name").textContent = "this source is no longer visible";
    for (const part of [".facts", ".stats"]) live.querySelector(part).textContent = "";
    live.querySelector(".plot").replaceChildren();
    return;
  }
  live.querySelector(".name").textContent = s.name;
  live.querySelector(".facts").textContent = factsText(s);
  live.querySelector(".stats").textContent = statsText(s);
  drawPlot(live.querySelector(".plot"), s.history);
}

function render(list) {
  latest = new Map(list.map(s => [s.id, s]));
  for (const [id, card] of cards) {
    if (!latest.has(id)) { card.root.remove(); cards.delete(id); }
  }
  for (const s of list) updateCard(cards.get(s.id) || makeCard(s), s);
  empty.hidden = list.length > 0;
  summary.textContent = `${list.length} source${list.length === 1 ? "" : "s"}`;
  if (liveId !== null) updateLive();
}

async function poll() {
  try {
    const response = await fetch("/api/sources", {cache: "no-store"});
    if (response.ok) render(await response.json());
    else summary.textContent = `the monitor answered ${response.status}`;
  } catch (error) {
    summary.textContent = "the monitor does not answer";
  }
  setTimeout(poll, 1000);
}

// The live view asks for the next full-size frame as soon as one has shown.
function loadLiveFrame(generation) {
  if (generation !== liveGeneration) return;
  liveImage.onload = () => setTimeout(() => loadLiveFrame(generation), 40);
  liveImage.onerror = () => setTimeout(() => loadLiveFrame(generation), 500);
  liveImage.src = `/frame/${liveId}.jpg?n=${Date.now()}`;
}

function showHash() {
  const match = /^#source-(\d+)$/.exec(location.hash);
  liveGeneration += 1;
  if (!match) {
    liveId = null;
    live.hidden = true;
    liveImage.removeAttribute("src");
    return;
  }
  liveId = Number(match[1]);
  live.hidden = false;
  if (latest.size) updateLive();
  loadLiveFrame(liveGeneration);
}

document.getElementById("close").addEventListener("click", () => { location.hash = ""; });
document.addEventListener("keydown", event => { if (event.key === "Escape") location.hash = ""; });
window.addEventListener("hashchange", showHash);
showHash();
poll();
