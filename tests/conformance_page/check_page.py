#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The conformance page as a person sees it: generated from the small set of
results files beside this script (one cell of every state), opened in
headless Chromium with no network, checked for what it shows, and saved as
WORK/conformance.png.

usage: check_page.py --kit CONFORMANCE_DIR --work DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None

# What the fixture's cells must show: their state, and the counts line
# (passed/failed/skipped +known) of those that ran.
X86_64, MIPSEL, S390X, POWERPC = ("x86_64-linux-gnu", "mipsel-linux-gnu", "s390x-linux-gnu", "powerpc-linux-gnu")
CTYPES, CTYPES_13, KOFFI, LUAJIT = ("ctypes (Debian 12)", "ctypes (Debian 13)", "koffi (Debian 12)",
                                    "luajit (Debian 12)")
CELLS = {
    (CTYPES, X86_64): ("pass", "7/0/0"), (CTYPES, MIPSEL): ("pass", "7/0/0"),
    (CTYPES, S390X): ("pass", "7/0/0"), (CTYPES, POWERPC): ("unavailable", ""),
    (CTYPES_13, X86_64): ("pass", "7/0/0"), (CTYPES_13, MIPSEL): ("not-run", ""),
    (CTYPES_13, S390X): ("not-run", ""), (CTYPES_13, POWERPC): ("not-run", ""),
    (KOFFI, X86_64): ("fail", "5/1/0 +1"), (KOFFI, MIPSEL): ("not-run", ""),
    (KOFFI, S390X): ("unavailable", ""), (KOFFI, POWERPC): ("unavailable", ""),
    (LUAJIT, X86_64): ("pass", "7/0/0"), (LUAJIT, MIPSEL): ("skip", "5/0/2"),
    (LUAJIT, S390X): ("known-fault", "5/0/0 +2"), (LUAJIT, POWERPC): ("unavailable", ""),
}
# The word each state is said with, beside its colour.
WORDS = {"pass": "all passed", "known-fault": "known faults", "skip": "skipped", "fail": "failed",
         "unavailable": "n/a", "not-run": "not run"}

# sRGB under simulated protanopia, deuteranopia and tritanopia (Machado,
# Oliveira and Fernandes 2009, severity 1.0), applied to linear RGB.
VISION = {
    "protanopia": ((0.152286, 1.052583, -0.204868), (0.114503, 0.786281, 0.099216),
                   (-0.003882, -0.048116, 1.051998)),
    "deuteranopia": ((0.367322, 0.860646, -0.227968), (0.280085, 0.672501, 0.047413),
                     (-0.011820, 0.042940, 0.968881)),
    "tritanopia": ((1.255528, -0.076749, -0.178779), (-0.078411, 0.930809, 0.147602),
                   (0.004733, 0.691367, 0.303900)),
}


def lab(rgb, vision=None):
    """CIE L*a*b* (D65) of an sRGB colour, as seen with the given colour vision."""
    linear = [((c / 255 + 0.055) / 1.055) ** 2.4 if c / 255 > 0.04045 else c / 255 / 12.92 for c in rgb]
    if vision:
        linear = [min(1, max(0, sum(m * c for m, c in zip(row, linear)))) for row in VISION[vision]]
    r, g, b = linear
    xyz = (0.4124 * r + 0.3576 * g + 0.1805 * b, 0.2126 * r + 0.7152 * g + 0.0722 * b,
           0.0193 * r + 0.1192 * g + 0.9505 * b)
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116
         for t in (xyz[0] / 0.95047, xyz[1], xyz[2] / 1.08883)]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def distance(one, other):
    return sum((a - b) ** 2 for a, b in zip(one, other)) ** 0.5


def rgb(css):
    return tuple(int(part) for part in re.findall(r"\d+", css)[:3])


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, ARGS.kit)
        import screenshot
        results = os.path.join(ARGS.work, "results")
        shutil.rmtree(results, ignore_errors=True)
        shutil.copytree(os.path.join(HERE, "results"), results)
        subprocess.run([sys.executable, os.path.join(ARGS.kit, "conformance.py"), results], check=True)
        cls.page = os.path.join(results, "conformance.html")
        with open(os.path.join(results, "conformance.json"), encoding="utf-8") as f:
            cls.summary = json.load(f)
        cls.browser = screenshot.chromium()
        cls.driver = cls.browser.__enter__()
        png = os.path.join(ARGS.work, "conformance.png")
        screenshot.screenshot(cls.driver, cls.page, png)
        with open(png, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n", f"{png} is no PNG"
        print(f"check_page.py: the page is {cls.page}, its screenshot {png}")

    @classmethod
    def tearDownClass(cls):
        cls.browser.__exit__(None, None, None)

    def open(self, width=1400, height=900):
        self.driver.set_window_size(width, height)
        self.driver.get("file://" + self.page)

    def cell(self, row, abi, matrix="cases"):
        found = self.driver.find_elements(
            "css selector", f'#matrix-{matrix} td[data-row="{row}"][data-abi="{abi}"]')
        self.assertEqual(len(found), 1, f"cells of {row} on {abi}")
        return found[0]

    def panel_of(self, cell):
        anchor = cell.find_element("css selector", "a").get_attribute("href").split("#")[1]
        return self.driver.find_element("id", anchor)

    def test_every_cell_of_the_json_is_shown(self):
        self.open()
        cells = self.driver.find_elements("css selector", "#matrix-cases td")
        self.assertEqual(len(cells), len(self.summary["rows"]) * len(self.summary["abis"]))
        for row in self.summary["rows"]:
            for abi in self.summary["abis"]:
                result = self.summary["matrix"].get(row["id"], {}).get(abi)
                cell = self.cell(row["id"], abi)
                self.assertTrue(cell.is_displayed())
                self.assertEqual(cell.get_attribute("data-state"), result["state"] if result else "not-run")

    def test_cells_say_their_state_and_counts(self):
        self.open()
        for (row, abi), (state, counts) in CELLS.items():
            with self.subTest(row=row, abi=abi):
                cell = self.cell(row, abi)
                self.assertEqual(cell.get_attribute("data-state"), state)
                self.assertEqual(cell.text.split("\n"), ([counts] if counts else []) + [WORDS[state]])

    def test_states_have_colours_apart_for_every_reader_and_the_legend_counts_them(self):
        self.open()
        colours = {}
        for (row, abi), (state, _) in CELLS.items():
            colours.setdefault(state, rgb(self.cell(row, abi).value_of_css_property("background-color")))
        self.assertEqual(set(colours), set(WORDS))
        for vision in (None, *VISION):
            seen = {state: lab(colour, vision) for state, colour in colours.items()}
            for state in seen:
                for other in seen:
                    if state < other:
                        with self.subTest(vision=vision or "normal", states=(state, other)):
                            self.assertGreater(distance(seen[state], seen[other]), 12)
        legend = self.driver.find_elements("css selector", "ul.legend li")
        self.assertEqual(sorted(item.get_attribute("data-state") for item in legend), sorted(WORDS))
        shown = {}
        for item in legend:
            state = item.get_attribute("data-state")
            badge = item.find_element("css selector", ".badge")
            self.assertEqual(badge.text, WORDS[state])
            self.assertEqual(rgb(badge.value_of_css_property("background-color")), colours[state])
            shown[state] = int(item.find_element("css selector", ".count").text)
        self.assertEqual(shown, {state: sum(s == state for s, _ in CELLS.values()) for state in WORDS})

    def test_columns_are_grouped_by_byte_order_and_pointer_size_with_the_reference_marked(self):
        self.open()
        groups = [(th.text, th.get_attribute("colspan"))
                  for th in self.driver.find_elements("css selector", "#matrix-cases th.group")]
        self.assertEqual(groups, [("little-endian, 64-bit", "1"), ("little-endian, 32-bit", "1"),
                                  ("big-endian, 64-bit", "1"), ("big-endian, 32-bit", "1")])
        headers = self.driver.find_elements("css selector", "#matrix-cases th.abi")
        self.assertEqual([th.get_attribute("title") for th in headers], [X86_64, MIPSEL, S390X, POWERPC])
        self.assertEqual([th.text.split("\n")[0] for th in headers], ["x86_64", "mipsel", "s390x", "powerpc"])
        self.assertEqual(["reference" in th.text for th in headers], [False, False, False, True])
        rows = [th.text.split("\n") for th in self.driver.find_elements("css selector", "#matrix-cases tbody th")]
        self.assertEqual(rows, [["ctypes 3.11.2", "Debian 12"], ["ctypes 3.13.5", "Debian 13"],
                                ["koffi 3.3.4", "Debian 12"],
                                ["luajit 2.1-20230119 (interpreter only), 2.1.0-beta3", "Debian 12"]])

    def shown_panels(self):
        return self.driver.execute_script(
            "return [...document.querySelectorAll('.panel')].filter(p => p.checkVisibility()).map(p => p.id)")

    def test_a_cell_opens_its_details(self):
        self.open()
        self.assertEqual(self.shown_panels(), [])
        for (row, abi), (state, _) in CELLS.items():
            with self.subTest(row=row, abi=abi):
                self.driver.execute_script("location.hash = ''")
                cell = self.cell(row, abi)
                cell.click()
                panel = self.panel_of(cell)
                self.assertEqual(self.shown_panels(), [panel.get_attribute("id")])
                self.assertEqual(panel.find_element("css selector", "h2").text, f"{row} on {abi}")
                self.assertEqual(panel.find_element("css selector", ".badge").text, WORDS[state])
                panel.find_element("css selector", "a.close").click()
                self.assertEqual(self.shown_panels(), [])

    def details(self, row, abi, matrix="cases"):
        """The text of a cell's panel, and its cases: for each heading (state
        and reason), the cells of each case's line."""
        self.open()
        cell = self.cell(row, abi, matrix)
        cell.click()
        panel = self.panel_of(cell)
        groups = [(group.find_element("css selector", "th").text,
                   [[td.text for td in tr.find_elements("css selector", "td")]
                    for tr in group.find_elements("css selector", "tr")[1:]])
                  for group in panel.find_elements("css selector", "table.cases tbody")]
        return panel.text, groups

    def test_details_give_each_case_with_its_reason_and_evidence_and_the_command(self):
        text, groups = self.details(KOFFI, X86_64)
        self.assertIn("ctest --preset ci -R '^koffi$'", text)
        self.assertIn("results/ci/clients/koffi.jsonl", text)
        self.assertRegex(text, r"From\nstage ci on \S+ \(\S+, \d+ cores, ")
        self.assertEqual(groups, [
            ('failed image: expected "A5 C3 C0", got "4B 0F 03"',
             [["copySampleStructure/fields", '"A5 C3 C0"', '"4B 0F 03"', ""]]),
            ("known faults a fault planted for this page's test: the float member reads back as +0",
             [["copyUnionStructure/float-minus-zero", '"-0"', "0", 'floatValue: expected "-0", got 0']])])
        text, groups = self.details(LUAJIT, S390X)
        self.assertIn("ctest --preset s390x -R '^luajit$'", text)
        self.assertIn("2.1-20230119 (interpreter only)", text)
        self.assertEqual(len(groups), 1)
        self.assertRegex(groups[0][0], r'^known faults LuaJIT on s390x .*"too many callbacks"$')
        self.assertEqual(groups[0][1], [[case, "—", "—", "runner.lua:618: too many callbacks"]
                                        for case in ("calculateSum/add-one", "calculateSum/wraps")])
        text, groups = self.details(LUAJIT, MIPSEL)
        self.assertEqual(len(groups), 1)
        self.assertRegex(groups[0][0], "^skipped qemu-user stops a misaligned access")
        self.assertEqual([case[0] for case in groups[0][1]],
                         ["copySampleStructure/fields", "copyUnionStructure/float-minus-zero"])
        text, groups = self.details(KOFFI, S390X)
        self.assertIn("Koffi 3.3.4 ships no Linux binary for s390x", text)
        self.assertIn("ctest --preset s390x -R '^koffi$'", text)
        self.assertEqual(groups, [])
        text, groups = self.details(KOFFI, MIPSEL)
        self.assertIn("no results for that FFI on that ABI", text)

    def test_the_call_shapes_have_their_own_matrix_naming_what_arrived_wrong(self):
        shapes = self.summary["shapes"]
        self.assertEqual([row["id"] for row in shapes["rows"]], ["c (built with the library)", "ctypes (Debian 12)"])
        self.open()
        for (row, abi), (state, counts) in {
                ("c (built with the library)", X86_64): ("pass", "3/0/0"),
                ("c (built with the library)", S390X): ("pass", "3/0/0"),
                ("ctypes (Debian 12)", X86_64): ("fail", "1/1/1"),
                ("ctypes (Debian 12)", S390X): ("known-fault", "1/0/1 +1")}.items():
            with self.subTest(row=row, abi=abi):
                cell = self.cell(row, abi, "shapes")
                self.assertEqual(cell.text.split("\n"), [counts, WORDS[state]])
        # The second matrix's cells open their own panels, not the first's.
        text, groups = self.details("ctypes (Debian 12)", X86_64, "shapes")
        self.assertIn("ctypes (Debian 12) on x86_64-linux-gnu", text)
        self.assertIn("ctest --preset ci -R '^ctypes.shapes$'", text)
        self.assertIn("results/ci/shapes/ctypes.jsonl", text)
        self.assertEqual(groups, [
            ("failed argument a0 (uint8_t) arrived wrong: sent 0000000000000086, seen FFFFFFFFFFFFFF86",
             [["scalar_uint8/main", '"0000000000000086"', '"FFFFFFFFFFFFFF86"', ""]]),
            ("skipped ctypes makes no callback that returns a record", [["callback_F32x2/main", "—", "—", ""]])])

    def test_headers_stay_in_view_while_scrolling(self):
        self.open(520, 360)
        # To the bottom right of the first matrix: the call shapes' follows it.
        self.driver.execute_script("const table = document.getElementById('matrix-cases');"
                                   "window.scrollTo(document.body.scrollWidth,"
                                   " table.getBoundingClientRect().bottom + window.scrollY - window.innerHeight)")
        self.assertGreater(self.driver.execute_script("return window.scrollY"), 100)
        self.assertGreater(self.driver.execute_script("return window.scrollX"), 100)
        for header, name in ((f'th.abi[title="{POWERPC}"]', "powerpc"), ("tbody tr:last-child th", "luajit")):
            element = self.driver.find_element("css selector", "#matrix-cases " + header)
            box = self.driver.execute_script("return arguments[0].getBoundingClientRect()", element)
            seen = self.driver.execute_script(
                "const seen = document.elementFromPoint(arguments[0], arguments[1]); return seen && seen.closest('th')",
                box["x"] + box["width"] / 2, box["y"] + box["height"] / 2)
            self.assertEqual(seen, element, f"the {name} header is covered or out of view")

    def test_the_top_says_date_commit_and_toolchains(self):
        self.open()
        top = self.driver.find_element("css selector", "header p.generated").text
        self.assertRegex(top, r"^Generated \d{4}-\d\d-\d\d \d\d:\d\d UTC from commit \S+.*: 4 FFIs × 4 ABIs")
        summary = self.driver.find_element("css selector", "details.builds summary")
        self.assertEqual(summary.text, "Toolchains and user spaces: GNU 12.2.0; "
                                       "qemu 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)")
        summary.click()
        rows = [[td.text for td in tr.find_elements("css selector", "td")]
                for tr in self.driver.find_elements("css selector", "details.builds tbody tr")]
        self.assertEqual([row[:2] for row in rows], [["ci", X86_64], ["mipsel", MIPSEL], ["powerpc", POWERPC],
                                                     ["s390x", S390X]])
        self.assertEqual(rows[0][2:], ["GNU 12.2.0 (x86_64-linux-gnu-g++-12)", "none (runs natively)",
                                       "Debian 12: Debian GNU/Linux 12 (bookworm), this machine\n"
                                       "Debian 13: Debian GNU/Linux 13 (trixie) amd64, extracted root"])
        self.assertEqual(rows[3][3], "qemu-s390x version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18+b3)")

    def test_the_page_needs_no_network(self):
        self.driver.get_log("performance")
        self.driver.get_log("browser")
        self.open()
        for cell in self.driver.find_elements("css selector", "#matrix-cases td")[:3]:
            cell.click()
            self.panel_of(cell).find_element("css selector", "a.close").click()
        page = "file://" + self.page
        # Every request the page's document made (Chromium's own pages make some of their own).
        events = [json.loads(entry["message"])["message"] for entry in self.driver.get_log("performance")]
        requested = [event["params"]["request"]["url"] for event in events
                     if event["method"] == "Network.requestWillBeSent"
                     and event["params"].get("documentURL", "").split("#")[0] == page]
        self.assertIn(page, requested, "Chromium logged no load of the page: the check would see nothing")
        self.assertEqual([url for url in requested if url.split("#")[0] != page], [])
        self.assertEqual(self.driver.get_log("browser"), [])
        self.assertEqual(self.driver.find_elements("css selector", "script, link, img, iframe, object, embed"), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kit", required=True, help="the conformance folder (conformance.py, screenshot.py)")
    parser.add_argument("--work", required=True, help="where the page and its screenshot are written")
    ARGS, rest = parser.parse_known_args()
    ARGS.kit, ARGS.work = os.path.abspath(ARGS.kit), os.path.abspath(ARGS.work)
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
