#!/usr/bin/python3
"""Drives the agent's dashboard in Debian's headless chromium (chromium-driver, python3-selenium).

The test that starts it runs the agent and talks to this script in lines of JSON: the script
prints what the browser shows, the test answers with what to do next. Modes:

  dashboard.py test URL AXE_JS       the browser test: see the steps below
  dashboard.py pictures URL DIR PATH...
                                     screenshots of the dashboard with each PATH's chart
  dashboard.py paint URL ROWS        prints the first paint and the time until ROWS rows show

Exit code 77 when the browser cannot start here (the test is then skipped). Every wait is
bounded; chromium is started on a fresh profile, with every request to a host other than the
loopback addresses sent to a proxy that does not exist, and nothing resolved by name.
"""
import json
import os
import shutil
import sys
import tempfile
import time

SKIP = 77


def out(obj):
    print(json.dumps(obj), flush=True)


def start_browser(width=1280, height=900):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        out({"skip": "python3-selenium is not installed: %s" % e})
        sys.exit(SKIP)
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        out({"skip": "chromium or chromium-driver is not installed"})
        sys.exit(SKIP)
    profile = tempfile.mkdtemp(prefix="torvalen-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--mute-audio",
                "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height),
                "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.1;[::1]",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as e:  # no display libraries, a broken install, ...
        shutil.rmtree(profile, ignore_errors=True)
        out({"skip": "chromium does not start: %s" % str(e).splitlines()[0]})
        sys.exit(SKIP)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(60)
    return driver, profile


def wait(driver, condition, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = driver.execute_script(condition)
        if value:
            return value
        time.sleep(0.1)
    return None


ROWS_JS = """
return Array.from(document.querySelectorAll('#rows tr')).map(tr => ({
  path: tr.dataset.path, free: tr.dataset.freeBytes, total: tr.dataset.totalBytes,
  state: tr.dataset.state, stateText: tr.querySelector('.state').textContent,
  freeText: tr.querySelector('.free span').textContent,
  level: tr.querySelector('.level').textContent, full: tr.querySelector('.full').textContent,
  inodes: tr.querySelector('.inodes').textContent, hidden: tr.hidden}));
"""


def chart(driver, path):
    driver.execute_script(
        "document.querySelector('#rows tr[data-path=\"' + CSS.escape(arguments[0]) + '\"] button').click();", path)
    ok = wait(driver, "return document.querySelector('#chart polyline.free') !== null && "
                      "document.getElementById('chart-title').textContent.includes(arguments[0]);"
              .replace("arguments[0]", json.dumps(path)))
    return driver.execute_script("""
      return {polylines: Array.from(document.querySelectorAll('#chart polyline.free')).map(p => p.getAttribute('points')),
              forecast: document.querySelectorAll('#chart line.forecast').length,
              alert: document.querySelectorAll('#chart line.alert').length,
              failed: document.querySelectorAll('#chart rect.failed').length,
              caption: document.getElementById('chart-desc').textContent,
              label: document.getElementById('chart').getAttribute('aria-labelledby')};""") if ok else None


def axe(driver, source):
    driver.execute_script(source + "\n;return true;")
    result = driver.execute_async_script("""
      const done = arguments[arguments.length - 1];
      axe.run(document, {resultTypes: ['violations']}).then(
        r => done(r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,
                                           nodes: v.nodes.slice(0, 3).map(n => n.target.join(' '))}))),
        e => done([{id: 'axe-error', impact: 'critical', help: String(e), nodes: []}]));""")
    return result


def requests(driver):
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def test(url, axe_path):
    driver, profile = start_browser()
    try:
        driver.get(url)
        driver.execute_script("window.__notReloaded = true;")
        wait(driver, "return document.querySelectorAll('#rows tr').length > 0;")
        out({"step": "loaded", "rows": driver.execute_script(ROWS_JS)})
        # The test fills a volume and runs cycles, then names the path and its new free bytes.
        command = json.loads(sys.stdin.readline())
        path, free = command["path"], str(command["free"])
        refreshed = wait(driver, "const tr = document.querySelector('#rows tr[data-path=' + JSON.stringify(%s) + ']');"
                                 "return tr !== null && tr.dataset.freeBytes === %s;" % (json.dumps(path), json.dumps(free)),
                         seconds=30)
        not_reloaded = driver.execute_script("return window.__notReloaded === true;")
        filled = chart(driver, path)
        # Keyboard: the sort control and the filter work from the keyboard, the range radios too.
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        driver.find_element(By.ID, "filter").send_keys(command.get("filter", ""))
        filtered = driver.execute_script("return Array.from(document.querySelectorAll('#rows tr')).filter(tr => !tr.hidden).map(tr => tr.dataset.path);")
        driver.find_element(By.ID, "filter").send_keys(Keys.CONTROL, "a", Keys.DELETE)
        driver.find_element(By.ID, "sort").send_keys(Keys.DOWN)
        by_name = driver.execute_script("return document.getElementById('sort').value;")
        rows = driver.execute_script(ROWS_JS)
        violations = {"light": axe(driver, open(axe_path).read())}
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        violations["dark"] = axe(driver, "")
        driver.set_window_size(390, 844)
        violations["phone"] = axe(driver, "")
        console = [e for e in driver.get_log("browser") if e.get("level") in ("SEVERE", "WARNING")]
        out({"step": "done", "refreshed": bool(refreshed), "notReloaded": not_reloaded,
             "chart": filled, "rows": rows, "filtered": filtered, "sortByName": by_name,
             "violations": violations, "console": console, "requests": requests(driver)})
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def pictures(url, folder, paths):
    for dark in (False, True):
        driver, profile = start_browser(1100, 1000)
        try:
            if dark:
                driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                       {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            driver.get(url)
            wait(driver, "return document.querySelectorAll('#rows tr').length > 0;")
            shown = list(enumerate(paths))
            if dark:
                shown = shown[-1:]
            for i, path in shown:
                range_value = "604800" if i == 1 else "86400"
                driver.execute_script("document.querySelector('input[value=\"%s\"]').click();" % range_value)
                chart(driver, path)
                time.sleep(0.3)
                name = "dashboard-%d%s.png" % (i + 1, "-dark" if dark else "")
                driver.save_screenshot(os.path.join(folder, name))
                out({"picture": name})
        finally:
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)


def paint(url, count):
    driver, profile = start_browser()
    try:
        driver.get(url)
        rows = wait(driver, "return document.querySelectorAll('#rows tr').length >= %d && "
                            "performance.now();" % count, seconds=60)
        fcp = driver.execute_script(
            "const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? p.startTime : null;")
        nav = driver.execute_script(
            "const n = performance.getEntriesByType('navigation')[0]; return n ? n.responseEnd : null;")
        out({"firstContentfulPaintMs": fcp, "rowsShownMs": rows, "pageLoadedMs": nav})
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "test":
        test(sys.argv[2], sys.argv[3])
    elif mode == "pictures":
        pictures(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif mode == "paint":
        paint(sys.argv[2], int(sys.argv[3]))
