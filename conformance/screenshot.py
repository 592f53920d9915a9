#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Opens a page in headless Chromium with no network and saves what it shows
as a PNG, the window sized to the whole page (at most 2400 x 4000 pixels).

usage: screenshot.py PAGE PNG

Needs Debian's chromium, chromium-driver and python3-selenium.
"""
import contextlib
import importlib.util
import os
import shutil
import sys
import tempfile

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


@contextlib.contextmanager
def chromium(width=1400, height=900):
    """A headless Chromium under Selenium, in a fresh profile, that logs every
    request. Its proxy is a closed port: whatever a page would fetch fails."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="ffiref-chromium-")
    options = Options()
    options.binary_location = CHROMIUM
    # Without the background-networking flags Chromium keeps opening
    # connections of its own, which this machine's closed network refuses.
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--hide-scrollbars", f"--user-data-dir={profile}", f"--window-size={width},{height}",
                 "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def screenshot(driver, page, png):
    """Loads page (a file) and writes the whole of it, as far as the limits go, to png."""
    driver.get("file://" + os.path.abspath(page))
    # The window is larger than the page's viewport by its frame; a wider
    # viewport may make the page shorter, so it is measured again.
    for _ in range(3):
        width, height, frame_width, frame_height = driver.execute_script(
            "const page = document.documentElement; return [page.scrollWidth, "
            "Math.ceil(page.getBoundingClientRect().height), "
            "window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight]")
        driver.set_window_size(min(width, 2400) + frame_width, min(height, 4000) + frame_height)
    if not driver.save_screenshot(png):
        raise RuntimeError(f"Chromium wrote no screenshot to {png}")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if not importlib.util.find_spec("selenium"):
        print("screenshot.py: no Selenium: install Debian's python3-selenium", file=sys.stderr)
        return 1
    for program, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(program, os.X_OK):
            print(f"screenshot.py: no {program}: install Debian's {package}", file=sys.stderr)
            return 1
    with chromium() as driver:
        screenshot(driver, sys.argv[1], sys.argv[2])
    print(f"screenshot.py: {sys.argv[1]} -> {sys.argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
