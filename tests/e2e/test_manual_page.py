# SPDX-License-Identifier: Apache-2.0
"""The installed manual page launcher(8): it passes a strict lint, lists
exactly the commands and options of the usage with their usage texts, its
table of exit statuses is the one in the README, and groff and mandoc both
render that table with its columns apart."""

import os
import re
import subprocess
import time
import unittest

from installed import MANUAL_PAGE, InstalledTestCase, find_tool, require_tool

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
# Words that are mdoc macros, not text, in a line of the page.
MACROS = {"Ar", "Cm", "Dq", "Fl", "Ns", "Pa", "Pq", "Ql", "Sy", "Ta", "It", "Ev", "Va"}


def page_sections(text):
    """Section name -> the lines of the section."""
    sections, name = {}, None
    for line in text.splitlines():
        if line.startswith(".Sh "):
            name = line[4:].strip('"')
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def list_items(lines, macro):
    """The items ".It <macro> name ..." of a list: (the item line's words
    after the macro, the text lines of the item joined by blanks)."""
    items, current = [], None
    for line in lines:
        if line.startswith(".It ") or line == ".El":
            current = None
            words = line.split()
            if len(words) >= 3 and words[1] == macro:
                current = (words[2:], [])
                items.append(current)
        elif current is not None and not line.startswith("."):
            current[1].append(line)
    return [(words, " ".join(text)) for words, text in items]


def words_of(text):
    """The words of a table cell, without markup of either kind."""
    words = re.findall(r"[A-Za-z0-9_'./]+", text)
    return [w for w in words if w not in MACROS and not (w[0] == "." and w[1:] in MACROS)]


def letters(text):
    return re.sub(r"[^A-Za-z0-9]", "", text)


def rendered_table(text, section):
    """The rows of the table in a section of a rendered page: the first line
    names the columns, and each row is a list of cells (the last one joined
    over its lines). Fails where a cell runs into the next column."""
    lines = re.sub(r".\x08|\x1b\[[0-9;]*m", "", text).splitlines()
    start = lines.index(section) + 1
    header = lines[start]
    titles = header.split()
    starts = [header.index(title) for title in titles]
    rows = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        for column in starts[1:]:
            if line[column - 1:column] not in (" ", ""):
                raise AssertionError(f"a column runs into the next: {line!r}")
        cells = [line[a:b].strip() for a, b in zip(starts, starts[1:] + [len(line)])]
        if cells[0]:
            rows.append(cells)
        elif any(cells[:-1]):
            raise AssertionError(f"a continuation line outside the last column: {line!r}")
        else:
            rows[-1][-1] += " " + cells[-1]
    return titles, rows


class ManualPageTest(InstalledTestCase):

    def setUp(self):
        super().setUp()
        self.page = self.app.path(MANUAL_PAGE)
        with open(self.page) as f:
            self.text = f.read()
        self.sections = page_sections(self.text)

    def test_strict_lint(self):
        mandoc = require_tool(self, "mandoc", "mandoc")
        proc = subprocess.run([mandoc, "-T", "lint", "-W", "all", self.page],
                              capture_output=True, text=True, timeout=60)
        # Cross-references are checked against the manuals installed on this
        # machine, which says nothing about the page.
        messages = [line for line in (proc.stdout + proc.stderr).splitlines()
                    if "mandoc.db" not in line and "referenced manual not found" not in line]
        self.assertEqual(messages, [])
        # As a packager's check runs it, with mandoc's own level.
        proc = subprocess.run([mandoc, "-T", "lint", self.page], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        groff = find_tool("groff")
        if groff:
            proc = subprocess.run([groff, "-mandoc", "-ww", "-z", self.page],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual((proc.returncode, proc.stderr), (0, ""))

    def usage(self):
        status, out, err = self.app.run("-h", exe=self.app.wrapper)
        self.assertEqual(status, 0, err)
        commands = re.search(r"^Commands available: (.*)$", out, re.M).group(1).split(", ")
        options = {m.group(1): (m.group(2) or "", m.group(3)) for m in re.finditer(
            r"^  -(\S+?)(?: (string|value))?(?:\t|\n    \t)(.*)$", err, re.M)}
        self.assertGreater(len(options), 10, err)
        return commands, options

    def test_the_release_is_the_projects_in_the_banner_the_page_news_and_the_package(self):
        root = os.path.dirname(README)
        with open(os.path.join(root, "CMakeLists.txt")) as f:
            release = re.search(r"^project\(launcher VERSION (\S+) ", f.read(), re.M).group(1)
        status, out, err = self.app.run("-h", exe=self.app.wrapper)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines()[0], f"Korvane launcher version: {release}")
        self.assertIn(f"\nThis page describes release {release} of the launcher.\n", self.text)
        # NEWS.md's newest heading is this release's: "## 322, coming release"
        # until it is cut, then with its date and commit.
        with open(os.path.join(root, "NEWS.md")) as f:
            heading = re.search(r"^## (.*)$", f.read(), re.M).group(1)
        self.assertRegex(heading, rf"^{re.escape(release)}, (coming release$|.* release "
                         r"\(\d{4}-\d\d-\d\d, commit [0-9a-f]{7,}\)$)")
        # The page's date is that heading's; a release not yet cut has none,
        # and the page then takes the build's SOURCE_DATE_EPOCH or its day.
        date = re.search(r"^\.Dd (\w+) (\d+), (\d{4})$", self.text, re.M)
        self.assertIsNotNone(date, self.text[:200])
        dated = re.search(r"\((\d{4})-(\d\d)-(\d\d),", heading)
        if dated:
            month = time.strftime("%B", time.strptime(dated.group(2), "%m"))
            self.assertEqual(date.groups(),
                             (month, str(int(dated.group(3))), dated.group(1)))
        # The packaging example's package is this release.
        with open(os.path.join(root, "dist", "debian", "changelog")) as f:
            package = re.match(r"^launcher \(([^)]+)\) ", f.readline())
        self.assertIsNotNone(package)
        self.assertEqual(package.group(1), release)

    def test_commands_and_options_are_those_of_the_usage(self):
        commands, options = self.usage()
        page_commands = [words[0] for words, _ in list_items(self.sections["COMMANDS"], "Cm")]
        self.assertEqual(page_commands, commands)

        page_options = {}
        for words, text in list_items(self.sections["OPTIONS"], "Fl"):
            kind = words[2] if len(words) >= 3 and words[1] == "Ar" else ""
            self.assertNotIn(words[0], page_options)
            page_options[words[0]] = (kind, text)
        self.assertEqual(sorted(page_options), sorted(options))
        for name, (kind, usage) in options.items():
            with self.subTest(option=name):
                page_kind, text = page_options[name]
                self.assertEqual(page_kind, kind)
                self.assertIn(usage, text)

    def test_exit_statuses_are_the_table_of_the_readme(self):
        page_rows = []
        for line in self.sections["EXIT STATUS"]:
            if line.startswith(".It "):
                page_rows.append(line[4:])
            elif line == ".El":
                break
            elif page_rows:
                page_rows[-1] += " " + line
        page_table = [[words_of(cell) for cell in row.split(" Ta ")] for row in page_rows[1:]]

        with open(README) as f:
            readme = f.read()
        section = readme.split("\n## Exit statuses\n", 1)[1].split("\n## ", 1)[0]
        rows = [line for line in section.splitlines() if line.startswith("|")][2:]
        readme_table = [[words_of(cell) for cell in row.strip("|").split("|")] for row in rows]

        self.assertGreater(len(page_table), 10)
        self.assertEqual(readme_table, page_table)
        return readme_table

    def test_groff_and_mandoc_render_the_exit_status_table_with_its_columns_apart(self):
        table = self.test_exit_statuses_are_the_table_of_the_readme()
        renderers = {
            "groff": lambda tool: [tool, "-mandoc", "-Tutf8", "-P-c", self.page],
            "mandoc": lambda tool: [tool, "-T", "utf8", self.page],
        }
        for name, argv in renderers.items():
            with self.subTest(renderer=name):
                tool = require_tool(self, name, name)
                proc = subprocess.run(argv(tool), capture_output=True, text=True, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr), (0, ""))
                titles, rows = rendered_table(proc.stdout, "EXIT STATUS")
                self.assertEqual(titles, ["Status", "Command", "Outcome"])
                # Letters and digits only: groff hyphenates long words.
                self.assertEqual([[letters(" ".join(words_of(cell))) for cell in row]
                                  for row in rows],
                                 [[letters(" ".join(cell)) for cell in row] for row in table])


if __name__ == "__main__":
    unittest.main()
