"""The "Open with" entry for PDF files on a Linux desktop, checked with the
desktop's own tools: `gio mime` lists it for PDFs without making it the
default, and `gio launch` through it hands the file to the running companion."""

import os
import subprocess

from desktop import DesktopTest, wait_until

REGISTERED = "registered as an available PDF opener (right-click a PDF > Open with > Halvoren Companion)"
OTHER_VIEWER = """[Desktop Entry]
Type=Application
Name=Other Viewer
Exec=other-viewer %f
MimeType=application/pdf;
"""


class OpenWith(DesktopTest):
    services = ("notifications",)

    def setUp(self):
        super().setUp()
        # Another PDF viewer installed for the system, and the user's choice
        # of it as the default.
        self.system_data = self.session.path("system-data")
        os.makedirs(os.path.join(self.system_data, "applications"))
        with open(os.path.join(self.system_data, "applications", "other-viewer.desktop"), "w") as f:
            f.write(OTHER_VIEWER)
        # The folder's index, as the package system's trigger writes it.
        with open(os.path.join(self.system_data, "applications", "mimeinfo.cache"), "w") as f:
            f.write("[MIME Cache]\napplication/pdf=other-viewer.desktop;\n")
        viewer = os.path.join(self.session.bin, "other-viewer")
        with open(viewer, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(viewer, 0o755)

    def gio(self, *args):
        env = self.session.env()
        # Only the stand-in system folder: no PDF viewer of this machine.
        env["XDG_DATA_DIRS"] = self.system_data
        return subprocess.run(["gio"] + list(args), env=env, capture_output=True, text=True, timeout=30)

    def mime(self):
        out = self.gio("mime", "application/pdf").stdout
        default = None
        registered = []
        section = None
        for line in out.splitlines():
            if line.startswith("Default application"):
                default = line.split(":", 1)[1].strip()
            elif line.startswith("Registered applications"):
                section = registered
            elif line.startswith("Recommended applications"):
                section = None
            elif line.startswith("\t") and section is not None:
                section.append(line.strip())
        return default, registered, out

    def test_offered_for_pdf_not_default_and_opens_in_the_running_companion(self):
        mimeapps = os.path.join(self.session.config, "mimeapps.list")
        with open(mimeapps, "w") as f:
            f.write("[Default Applications]\napplication/pdf=other-viewer.desktop\n")
        before = self.mime()
        self.assertNotIn("halvoren-companion.desktop", before[1], before[2])

        proc = self.session.start_companion()
        self.assertTrue(self.session.wait_log("^" + REGISTERED.replace("(", r"\(").replace(")", r"\)") + "$"))
        entry = os.path.join(self.session.data, "applications", "halvoren-companion.desktop")
        with open(entry) as f:
            text = f.read()
        exe = self.session.installed_copy()
        self.assertIn('Exec="%s" %%f\n' % exe, text)
        self.assertIn("NoDisplay=true\n", text)
        self.assertIn("Name=Halvoren Companion\n", text)
        for size in (16, 24, 32, 48, 64, 128, 256):
            self.assertTrue(os.path.exists(os.path.join(self.session.data, "icons", "hicolor", "%dx%d" % (size, size),
                                                        "apps", "halvoren-companion.png")))

        default, registered, out = self.mime()
        self.assertIn("halvoren-companion.desktop", registered, out)
        self.assertEqual(default, "other-viewer.desktop", out)
        with open(mimeapps) as f:
            self.assertEqual(f.read(), "[Default Applications]\napplication/pdf=other-viewer.desktop\n")

        # "Open with > Halvoren Companion": the desktop starts the entry's
        # command with the file, which hands it to the running companion.
        pdf = self.session.path("docs", "Quarterly report.pdf")
        os.makedirs(os.path.dirname(pdf))
        with open(pdf, "wb") as f:
            f.write(b"%PDF-1.4\n%%EOF\n")
        launched = self.gio("launch", entry, pdf)
        self.assertEqual(launched.returncode, 0, launched.stderr)
        self.assertTrue(self.session.wait_log(r'^now serving "Quarterly report.pdf" \(application/pdf, 15 bytes\)$'),
                        self.session.log_messages())
        self.assertTrue(wait_until(lambda: self.session.opened(), 10))
        self.assertEqual(self.session.opened(),
                         ["https://www.halvoren.example/Utility/NORV/PDF-Viewer.html?open=Quarterly+report.pdf"])
        self.assertIsNone(proc.poll())
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)

    def test_no_default_is_written_where_none_was_set(self):
        proc = self.session.start_companion()
        self.assertTrue(self.session.wait_log("^registered as an available PDF opener"))
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)
        written = []
        for folder in (self.session.config, self.session.data):
            for dirpath, _, files in os.walk(folder):
                written += [os.path.relpath(os.path.join(dirpath, f), self.session.root) for f in files]
        self.assertEqual(sorted(f for f in written if "mimeapps" in f or "defaults" in f), [])

    def test_failure_is_one_line(self):
        # A file where the applications folder belongs.
        with open(os.path.join(self.session.data, "applications"), "w") as f:
            f.write("not a folder")
        proc = self.session.start_companion()
        line = self.session.wait_log("^could not register as a PDF opener: ")
        self.assertEqual(line, 'could not register as a PDF opener: mkdir "%s": not a directory'
                         % os.path.join(self.session.data, "applications"))
        self.assertNotIn(REGISTERED, self.session.log_messages())
        proc.terminate()
        self.assertEqual(proc.wait(10), 0)
