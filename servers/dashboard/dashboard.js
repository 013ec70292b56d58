"use strict";
(function () {
  const MB = 1048576;
  const SVG = "http://www.w3.org/2000/svg";
  const REFRESH_MS = 5000;
  const W = 800, H = 280, L = 64, R = 12, T = 12, B = 28;
  const $ = (id) => document.getElementById(id);
  const rows = new Map();  // path -> {tr, cells, r}
  let order = [];
  let status = null;
  let cycleNumber = null;
  let selected = null;
  let range = 86400;
  let chartSerial = 0;

  function bytes(n) {
    if (n === null || n === undefined) return "—";
    const units = ["bytes", "KB", "MB", "GB", "TB", "PB", "EB"];
    let u = 0;
    let v = n;
    while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
    return u === 0 ? v + " bytes" : v.toFixed(v < 10 ? 2 : 1) + " " + units[u];
  }
  function days(s) { return s === null ? "—" : (s / 86400).toFixed(1); }
  function date(t) { return new Date(t * 1000).toLocaleString([], { dateStyle: "medium", timeStyle: "short" }); }
  function shortDate(t, span) {
    const d = new Date(t * 1000);
    return span <= 2 * 86400 ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
                             : d.toLocaleDateString([], { month: "short", day: "numeric" });
  }
  function stateText(r) {
    if (r.state === "failed") return "Failed: " + r.reason;
    if (r.state === "alert") return r.inodeAlert ? "Inode alert" : "Alert";
    return "OK";
  }
  function inodesText(r) {
    if (r.inodes === null) return "—";
    return r.inodesFree.toLocaleString("en") + " of " + r.inodes.toLocaleString("en") +
           " (" + (100 * r.inodesFree / r.inodes).toFixed(1) + "%)";
  }
  function el(name, cls, text) {
    const e = document.createElement(name);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function makeRow(r) {
    const tr = el("tr");
    const th = el("th");
    th.scope = "row";
    const button = el("button");
    button.type = "button";
    const name = el("span", "path");
    const desc = el("span", "desc");
    button.append(el("span", "visually-hidden", "Chart of "), name, desc);
    button.addEventListener("click", () => select(r.path));
    th.append(button);
    const free = el("td", "num free");
    const freeText = el("span");
    const meter = el("meter");
    meter.min = 0;
    free.append(freeText, meter);
    const level = el("td", "num level");
    const state = el("td", "state");
    const full = el("td", "num full");
    const inodes = el("td", "num inodes");
    free.dataset.label = "Free";
    level.dataset.label = "Alert level";
    state.dataset.label = "State";
    full.dataset.label = "Days to full";
    inodes.dataset.label = "Inodes free";
    tr.append(th, free, level, state, full, inodes);
    return { tr, button, name, desc, freeText, meter, level, state, full, inodes, r: null };
  }

  function updateRow(row, r) {
    row.r = r;
    const tr = row.tr;
    tr.className = r.state + (selected === r.path ? " selected" : "");
    tr.dataset.path = r.path;
    tr.dataset.freeBytes = r.freeBytes;
    tr.dataset.totalBytes = r.totalBytes;
    tr.dataset.state = r.state;
    row.name.textContent = r.path;
    row.desc.textContent = r.description;
    row.button.setAttribute("aria-pressed", selected === r.path ? "true" : "false");
    if (r.state === "failed") {
      row.freeText.textContent = "—";
      row.meter.hidden = true;
    } else {
      row.freeText.textContent = bytes(r.freeBytes) + " of " + bytes(r.totalBytes);
      row.meter.hidden = false;
      row.meter.max = r.totalBytes || 1;
      row.meter.value = r.freeBytes;
      row.meter.setAttribute("aria-label", "Free share of " + r.path);
    }
    row.level.textContent = r.alertLevelMB.toLocaleString("en") + " MB";
    row.state.textContent = stateText(r);
    row.full.textContent = days(r.fullSeconds);
    row.inodes.textContent = inodesText(r);
  }

  function rank(r) { return r.state === "failed" ? 0 : r.state === "alert" ? 1 : 2; }
  function arrange() {
    const key = $("sort").value;
    const needle = $("filter").value.trim().toLowerCase();
    const list = status ? status.resources.slice() : [];
    const byName = (a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
    if (key === "name") list.sort(byName);
    else if (key === "full") list.sort((a, b) => {
      const x = a.fullSeconds === null ? Infinity : a.fullSeconds;
      const y = b.fullSeconds === null ? Infinity : b.fullSeconds;
      return x - y || byName(a, b);
    });
    else list.sort((a, b) => rank(a) - rank(b) || byName(a, b));
    const fragment = document.createDocumentFragment();
    let shown = 0;
    for (const r of list) {
      const row = rows.get(r.path);
      const match = !needle || r.path.toLowerCase().includes(needle) || r.description.toLowerCase().includes(needle);
      row.tr.hidden = !match;
      if (match) shown++;
      fragment.append(row.tr);
    }
    $("rows").append(fragment);
    order = list;
    return shown;
  }

  function summarize(shown) {
    if (!status || !status.cycle) { $("summary").textContent = "No poll cycle has ended yet."; return; }
    const all = status.resources;
    const alerts = all.filter((r) => r.state === "alert").length;
    const failed = all.filter((r) => r.state === "failed").length;
    $("summary").textContent = all.length + " resources, " + alerts + " in alert, " + failed +
      " failed; last poll cycle " + date(status.cycle.ended) +
      (shown !== all.length ? "; " + shown + " shown" : "");
  }

  function apply(next) {
    status = next;
    const seen = new Set();
    for (const r of status.resources) {
      seen.add(r.path);
      let row = rows.get(r.path);
      if (!row) { row = makeRow(r); rows.set(r.path, row); }
      updateRow(row, r);
    }
    for (const [path, row] of rows) {
      if (!seen.has(path)) { row.tr.remove(); rows.delete(path); }
    }
    summarize(arrange());
    if (selected && !rows.has(selected)) { selected = null; $("chart-panel").hidden = true; }
    if (selected) drawChart();
  }

  async function refresh() {
    try {
      const response = await fetch("/api/v1/status", { cache: "no-store" });
      if (response.ok) {
        const next = await response.json();
        const number = next.cycle ? next.cycle.number : 0;
        if (number !== cycleNumber || status === null) {
          cycleNumber = number;
          apply(next);
        }
      }
    } catch (e) {
      $("summary").textContent = "The agent does not answer; trying again.";
    }
    setTimeout(refresh, REFRESH_MS);
  }

  function select(path) {
    selected = selected === path ? null : path;
    for (const row of rows.values()) updateRow(row, row.r);
    $("chart-panel").hidden = selected === null;
    if (selected) drawChart();
  }

  function svg(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  async function drawChart() {
    const serial = ++chartSerial;
    const r = rows.get(selected).r;
    const now = status.cycle ? status.cycle.ended : Math.floor(Date.now() / 1000);
    const from = now - range;
    const step = range <= 86400 ? 0 : range <= 604800 ? 300 : range <= 2592000 ? 3600 : 86400;
    let data = { points: [] };
    try {
      const q = "/api/v1/history?path=" + encodeURIComponent(r.path) + "&from=" + from + "&to=" + now + "&step=" + step;
      const response = await fetch(q, { cache: "no-store" });
      if (response.ok) data = await response.json();
    } catch (e) { /* drawn without history */ }
    if (serial !== chartSerial) return;
    render(r, data, from, now);
  }

  function render(r, data, from, now) {
    const chart = $("chart");
    chart.replaceChildren();
    const points = data.points;
    const measured = points.filter((p) => p.free !== undefined);
    let top = r.totalBytes;
    for (const p of measured) top = Math.max(top, p.total, p.free);
    top = Math.max(top, r.alertLevelMB * MB, 1);
    const full = r.fullAt !== null && r.state !== "failed" ? r.fullAt : null;
    const end = full !== null ? Math.max(now, Math.min(full, now + 366 * 86400)) : now;
    const span = Math.max(end - from, 1);
    const x = (t) => L + (W - L - R) * (t - from) / span;
    const y = (v) => T + (H - T - B) * (1 - v / top);
    for (let i = 0; i <= 4; i++) {
      const v = top * i / 4;
      chart.append(svg("line", { class: "grid", x1: L, x2: W - R, y1: y(v), y2: y(v) }));
      chart.append(svg("text", { x: L - 6, y: y(v) + 4, "text-anchor": "end" }, bytes(v)));
    }
    for (let i = 0; i <= 4; i++) {
      const t = from + span * i / 4;
      chart.append(svg("text", { x: x(t), y: H - 8, "text-anchor": i === 0 ? "start" : i === 4 ? "end" : "middle" }, shortDate(t, span)));
    }
    chart.append(svg("line", { class: "now", x1: x(now), x2: x(now), y1: T, y2: H - B }));
    // Free space, a line broken where the points are more than three usual spacings apart.
    const deltas = [];
    for (let i = 1; i < points.length; i++) deltas.push(points[i].t - points[i - 1].t);
    deltas.sort((a, b) => a - b);
    const usual = deltas.length ? deltas[deltas.length >> 1] : 0;
    const gap = Math.max(3 * usual, 2 * (data.step || 0), 1);
    let segment = [];
    const segments = [];
    let last = null;
    for (const p of points) {
      if (p.free === undefined || (last !== null && p.t - last > gap)) {
        if (segment.length) segments.push(segment);
        segment = [];
      }
      if (p.free !== undefined) segment.push(x(p.t).toFixed(1) + "," + y(p.free).toFixed(1));
      last = p.t;
    }
    if (segment.length) segments.push(segment);
    for (const s of segments) {
      if (s.length === 1) s.push(s[0]);
      chart.append(svg("polyline", { class: "free", points: s.join(" ") }));
    }
    for (const p of points) {
      if (p.failed === undefined) continue;
      const m = svg("rect", { class: "failed", x: x(p.t) - 2, y: H - B - 8, width: 4, height: 8 });
      m.append(svg("title", {}, date(p.t) + ": " + p.reason));
      chart.append(m);
    }
    const level = r.alertLevelMB * MB;
    if (level > 0) chart.append(svg("line", { class: "alert", x1: L, x2: W - R, y1: y(level), y2: y(level) }));
    if (full !== null) {
      const lastFree = measured.length ? measured[measured.length - 1] : { t: now, free: r.freeBytes };
      const t1 = Math.min(full, end);
      const v1 = full > end ? lastFree.free * (1 - (t1 - lastFree.t) / (full - lastFree.t)) : 0;
      chart.append(svg("line", { class: "forecast", x1: x(lastFree.t), y1: y(lastFree.free), x2: x(t1), y2: y(Math.max(v1, 0)) }));
    }
    const first = measured.length ? measured[0] : null;
    const lastPoint = measured.length ? measured[measured.length - 1] : null;
    const failures = points.filter((p) => p.failed !== undefined);
    $("chart-title").textContent = "Free space of " + r.path + (r.description ? " (" + r.description + ")" : "");
    $("chart-desc").textContent = (first
      ? "From " + bytes(first.free) + " on " + date(first.t) + " to " + bytes(lastPoint.free) + " on " + date(lastPoint.t) + "."
      : "No history in this range.") +
      " Alert level " + r.alertLevelMB.toLocaleString("en") + " MB." +
      (full !== null ? " Forecast: full on " + date(full) + "." : " No forecast.") +
      (failures.length ? " " + failures.length + " failed measurements, the last: " + failures[failures.length - 1].reason + "." : "") +
      (r.inodes !== null ? " Inodes free: " + inodesText(r) + "." : "");
  }

  $("filter").addEventListener("input", () => summarize(arrange()));
  $("sort").addEventListener("change", () => arrange());
  for (const input of document.querySelectorAll("input[name=range]")) {
    input.addEventListener("change", () => { range = Number(input.value); if (selected) drawChart(); });
  }
  refresh();
})();
