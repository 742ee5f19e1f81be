#!/usr/bin/env python3
"""The Debian package that "cpack -G DEB" makes from this build, read back with dpkg-deb: its
control data, its maintainer scripts (postrm run on a made-up mail-server folder) and its file
list. Exits 77, which CTest counts as skipped, when cpack, dpkg-deb or what cpack needs for the
package's dependencies (dpkg-shlibdeps, file) is missing."""
import argparse
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SKIPPED = 77
BASE = "/var/CommuniGate"


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s: exit code %d\n%s%s" % (" ".join(command), done.returncode,
                                                          done.stdout, done.stderr))
    return done.stdout


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def header_constant(source_dir, header, name):
    text = read(os.path.join(source_dir, "src", header))
    return re.search(name + r'(?:\[\])? = "([^"]+)"', text).group(1)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="debian-package-", dir=ARGS.build_dir)
        # The package of the build at hand: its programs are already built, so cpack only stages,
        # strips and packs them.
        run([ARGS.cpack, "-G", "DEB", "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"),
             "-B", cls.work], cwd=ARGS.build_dir)
        debs = [name for name in os.listdir(cls.work) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])
        cls.fields = {}
        for line in run(["dpkg-deb", "-f", cls.deb]).splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(":")
                cls.fields[key] = value.strip()
        cls.info = run(["dpkg-deb", "-I", cls.deb])
        cls.listing = run(["dpkg-deb", "-c", cls.deb]).splitlines()
        cls.control = os.path.join(cls.work, "control")
        run(["dpkg-deb", "-e", cls.deb, cls.control])
        cls.files = os.path.join(cls.work, "files")
        run(["dpkg-deb", "-x", cls.deb, cls.files])
        cls.version = header_constant(ARGS.source_dir, "core/program.h", "kProgramVersion")[1:]
        cls.marker = header_constant(ARGS.source_dir, "core/package_install.h",
                                     "kPackageMarkerFile")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_control_data(self):
        f = self.fields
        self.assertEqual(f["Package"], "tarnquill")
        self.assertEqual(f["Version"], self.version)
        self.assertEqual(f["Section"], "mail")
        self.assertRegex(f["Maintainer"], r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$")
        depends = [d.strip().split(" ")[0] for d in f["Depends"].split(",")]
        for package in ("libjs-jquery", "libc6", "libsqlite3-0"):
            self.assertIn(package, depends)
        self.assertIn("tesseract-ocr", f["Recommends"])
        # A summary line, then an extended description of more than one line.
        description = self.info[self.info.index(" Description: "):].splitlines()
        self.assertGreater(len(description[0].strip()), len("Description: "))
        extended = [line for line in description[1:] if line.startswith("  ")]
        self.assertGreaterEqual(len(extended), 4, description)
        self.assertIn("  .", extended)  # a paragraph break in Debian's form

    def test_maintainer_scripts(self):
        for name in ("postinst", "postrm", "md5sums"):
            self.assertTrue(os.path.isfile(os.path.join(self.control, name)), name)
        for name in ("postinst", "postrm"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.control, name)).st_mode)
            self.assertEqual(mode, 0o755, name)
        new = run(["sh", os.path.join(self.control, "postinst"), "configure", ""])
        upgrade = run(["sh", os.path.join(self.control, "postinst"), "configure", "2.14.1"])
        for text in (new, upgrade):
            self.assertIn("Helpers", text)
            self.assertIn(BASE + "/tarnquill-drop", text)
        self.assertIn("Program Path " + BASE + "/tarnquill", new)
        self.assertIn('restart the External Filter "Tarnquill"', upgrade)

    def made_up_postrm(self):
        """The packaged postrm pointed at a made-up base directory, temporary folder and process
        table: the script's path and those three folders."""
        root = tempfile.mkdtemp(dir=self.work)
        base, tmp, proc = (os.path.join(root, name) for name in ("CommuniGate", "tmp", "proc"))
        script = read(os.path.join(self.control, "postrm"))
        for line, replaced in (("base=" + BASE, "base=" + base), ("tmp=/tmp", "tmp=" + tmp),
                               ("proc=/proc", "proc=" + proc)):
            self.assertIn("\n" + line + "\n", script)
            script = script.replace("\n" + line + "\n", "\n" + replaced + "\n")
        postrm = os.path.join(root, "postrm")
        write(postrm, script)
        return postrm, base, tmp, proc

    def test_purge_removes_what_the_programs_made_and_nothing_else(self):
        # The packaged postrm, pointed at a made-up base directory, temporary folder and process
        # table.
        postrm, base, tmp, proc = self.made_up_postrm()
        # Running: the filter of another installation, and the removed filter of this one, which
        # the mail server has not stopped yet.
        processes = {"1": "/sbin/init", "4711": "/srv/other/tarnquill",
                     "4713": base + "/tarnquill (deleted)"}
        for pid, program in processes.items():
            os.makedirs(os.path.join(proc, pid))
            os.symlink(program, os.path.join(proc, pid, "exe"))

        # The names the programs give their work folders and submission files, from their code.
        source = ARGS.source_dir
        updater = header_constant(source, "webadmin/upgrade_page.h", "kUpdaterFolder")
        ocr = header_constant(source, "scan/ocr.h", "kOcrFolder")
        submission = header_constant(source, "cgp/pipe.cpp", "kFilePrefix")
        made = [  # by the programs
            "data/tarnquill.settings", "data/https-private-key.pem", "data/g.db72",
            "Drop/Spam/1.msg", "Drop/rep-17.lst", updater + "/tarnquill/tarnquill",
            ocr + "1.png", "backup_v2.14.1/tarnquill", "data.20250102-030405/tarnquill.settings",
            "tarnquill.settings", submission + "1765600000_3.tmp", "../tmp/tarnquill.4712.lck",
        ]
        in_use = ["../tmp/tarnquill.4711.lck", "../tmp/tarnquill-uploads-a1B2c3/kelXYZ123"]
        kept = [  # the mail server's, the package's (dpkg removes those) and strangers'
            "Accounts/postmaster.macnt/INBOX.mbox", "Settings/Main.settings", "Queue/1.msg",
            submission + "1765600000_4.sub", "Submitted/other_1.tmp",
            "SystemLogs/2025-01-02.log", "tarnquill", "http/index.page", self.marker,
            "data.old/notes.txt", "backup_weekly/Main.settings", "Dropbox/file",
            "../tmp/tarnquill.old.lck", "../tmp/other-uploads-a1B2c3/file",
        ]
        for name in made + in_use + kept:
            path = os.path.join(base, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write(path, name)
        environment = {k: v for k, v in os.environ.items() if k != "TMPDIR"}

        def exists(names):
            return [name for name in names if os.path.exists(os.path.join(base, name))]

        self.assertIn("kept", run(["sh", postrm, "remove"], env=environment))
        self.assertEqual(exists(made + in_use + kept), made + in_use + kept)

        said = run(["sh", postrm, "purge"], env=environment)
        self.assertIn("Still running (process 4713)", said)
        self.assertEqual(exists(made), [])
        self.assertEqual(exists(in_use + kept), in_use + kept)
        for folder in ("data", "Drop", updater, ocr, "backup_v2.14.1", "data.20250102-030405"):
            self.assertFalse(os.path.exists(os.path.join(base, folder)), folder)

        # Once the programs have ended, their temporary files go too; a purge without the folder
        # finds nothing else to do and still succeeds.
        shutil.rmtree(proc)
        shutil.rmtree(base)
        self.assertNotIn("Still running", run(["sh", postrm, "purge"], env=environment))
        self.assertEqual(sorted(os.listdir(tmp)), ["other-uploads-a1B2c3", "tarnquill.old.lck"])

    def test_purge_matches_only_the_exact_names_and_owner_of_the_programs(self):
        # Folders an administrator named like the programs' own, and temporary entries of the
        # programs' names that another user owns, stay. No process runs.
        postrm, base, tmp, _ = self.made_up_postrm()
        os.makedirs(base)
        os.makedirs(tmp)
        stranger = 65534  # nobody
        can_chown = os.geteuid() == 0
        cases = [  # (name under base, owner in /tmp or None for ours, removed)
            ("data.20250101-120000", None, True),
            ("data.20250101-120000-mine", None, False),
            ("data.20250101-120000.1", None, False),
            ("data.2025010-1200000", None, False),
            ("backup_v2.14.2e", None, True),
            ("backup_v2.14.1", None, True),
            ("backup_v10.0", None, True),
            ("backup_v2024-notes", None, False),
            ("backup_v2024", None, False),
            ("backup_v2.old-mine", None, False),
            ("backup_v2.14.1.", None, False),
            ("backup_v2..14", None, False),
            ("backup_v2.14.2E", None, False),
            ("../tmp/tarnquill-uploads-a1B2c3", None, True),
            ("../tmp/tarnquill-uploads-a1B2c", None, False),
            ("../tmp/tarnquill-uploads-a1B2c3-mine", None, False),
            ("../tmp/tarnquill-uploads-a1-2c3", None, False),
            ("../tmp/tarnquill.4712.lck", None, True),
            ("../tmp/tarnquill.4712.lck.old", None, False),
        ]
        if can_chown:
            cases += [
                ("../tmp/tarnquill-uploads-x9Y8z7", stranger, False),
                ("../tmp/tarnquill.4714.lck", stranger, False),
            ]
        for name, owner, _ in cases:
            path = os.path.join(base, name)
            if name.endswith(".lck") or name.endswith(".old"):
                write(path, name)
            else:
                os.makedirs(os.path.join(path, "inner"))
                write(os.path.join(path, "inner", "file"), name)
            if owner is not None:
                os.chown(path, owner, owner)
                for folder, folders, files in os.walk(path):
                    for entry in folders + files:
                        os.chown(os.path.join(folder, entry), owner, owner)
        environment = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
        run(["sh", postrm, "purge"], env=environment)
        for name, owner, removed in cases:
            with self.subTest(name=name, owner=owner):
                self.assertEqual(not os.path.exists(os.path.join(base, name)), removed)

    def test_file_list(self):
        entries = {}
        for line in self.listing:
            mode, _, _, _, _, rest = line.split(None, 5)
            name, _, target = rest.partition(" -> ")
            entries[name.rstrip("/")] = (mode, target)
        files = {name: value for name, value in entries.items() if not value[0].startswith("d")}
        http = sorted(os.listdir(os.path.join(ARGS.source_dir, "http")))
        guide = sorted(name for name in os.listdir(os.path.join(ARGS.source_dir, "docs", "guide"))
                       if name.endswith(".md"))
        expected = {"./var/CommuniGate/" + name for name in
                    ["tarnquill", "tarnquill-drop", "tarnquill-README.md", self.marker]
                    + ["http/" + page for page in http + ["jquery.min.js"]]
                    + ["tarnquill-guide/" + part for part in guide]}
        expected |= {"./usr/share/doc/tarnquill/copyright", "./usr/share/doc/tarnquill/changelog.gz",
                     "./usr/share/lintian/overrides/tarnquill"}
        self.assertEqual(set(files), expected)
        for program in ("tarnquill", "tarnquill-drop"):
            self.assertEqual(files["./var/CommuniGate/" + program][0], "-rwxr-xr-x")
        # jQuery is libjs-jquery's file, not a copy.
        self.assertEqual(files["./var/CommuniGate/http/jquery.min.js"],
                         ("lrwxrwxrwx", "/usr/share/javascript/jquery/jquery.min.js"))
        for name, (mode, _) in files.items():
            if not mode.startswith("l") and not name.endswith(("/tarnquill", "/tarnquill-drop")):
                self.assertEqual(mode, "-rw-r--r--", name)
        for name, (mode, _) in entries.items():
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", name)
        # Installed files belong to root, and their checksums are listed.
        self.assertTrue(all(" root/root " in line for line in self.listing))
        md5sums = read(os.path.join(self.control, "md5sums"))
        for name, (mode, _) in files.items():
            if not mode.startswith("l"):
                self.assertIn("  " + name[2:] + "\n", md5sums)

    def test_documents(self):
        doc = os.path.join(self.files, "usr/share/doc/tarnquill")
        copyright_text = read(os.path.join(doc, "copyright"))
        self.assertTrue(copyright_text.startswith("Format: https://www.debian.org/doc/"))
        self.assertIn("Files: *\n", copyright_text)
        self.assertIn("Files: http/jquery.min.js\n", copyright_text)
        self.assertIn("\nLicense: Expat\n Permission is hereby granted", copyright_text)
        with open(os.path.join(doc, "changelog.gz"), "rb") as file:
            raw = file.read()
        self.assertEqual(raw[8], 2)  # gzip's highest compression level
        changelog = gzip.decompress(raw).decode("utf-8").splitlines()
        # The newest entry is this version's, signed by the maintainer.
        self.assertRegex(changelog[0], r"^tarnquill \(" + re.escape(self.version) + r"\) \S+; ")
        trailer = next(line for line in changelog if line.startswith(" -- "))
        self.assertTrue(trailer.startswith(" -- " + self.fields["Maintainer"] + "  "), trailer)
        marker = read(os.path.join(self.files, "var/CommuniGate", self.marker))
        self.assertIn("package manager", marker)
        self.assertIn(self.version, marker)

    def test_programs_are_hardened(self):
        """Both programs are built with what Debian's dpkg-buildflags gives for hardening: the
        release build's own compile and link lines hold every such flag (configured afresh here,
        so that the check holds whatever this build is), and the packaged programs of a release
        build show it: position-independent, relocations read-only and bound at the start,
        fortified C library calls and the stack protector."""
        if shutil.which("dpkg-buildflags") is None:
            self.skipTest("dpkg-buildflags is not installed")
        env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
        wanted = []
        for variable in ("CPPFLAGS", "CXXFLAGS", "LDFLAGS"):
            for flag in run(["dpkg-buildflags", "--get", variable], env=env).split():
                # Optimisation, debugging data and path maps are not hardening.
                if not re.match(r"^(-g|-O\d|-f(file|debug|macro)-prefix-map=.*|-Wdate-time)$",
                                flag):
                    wanted.append(flag)
        self.assertIn("-Wl,-z,now", wanted)
        configured = tempfile.mkdtemp(prefix="release-flags-", dir=self.work)
        cmake = os.path.join(os.path.dirname(ARGS.cpack), "cmake")
        run([cmake if os.path.isfile(cmake) else "cmake", "-S", ARGS.source_dir, "-B", configured,
             "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"])
        commands = run(["ninja", "-C", configured, "-t", "commands", "tarnquill",
                        "tarnquill-drop"]).splitlines()
        links = [line for line in commands if re.search(r" -o (tarnquill|tarnquill-drop) ", line)]
        compiles = [line for line in commands if " -c " in line]
        self.assertEqual(len(links), 2, commands[-3:])
        self.assertTrue(compiles)
        for flag in wanted:
            lines = links if flag.startswith("-Wl,") else compiles
            for line in lines:
                self.assertIn(" " + flag + " ", line + " ", flag)
        for line in links:
            self.assertIn(" -pie ", line)

        cache = read(os.path.join(ARGS.build_dir, "CMakeCache.txt"))
        build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M).group(1)
        if build_type != "Release":
            self.skipTest("the packaged programs of a %s build are not hardened" % build_type)
        for program in ("tarnquill", "tarnquill-drop"):
            path = os.path.join(self.files, "var/CommuniGate", program)
            self.assertIn("Type:                              DYN", run(["readelf", "-h", path]))
            dynamic = run(["readelf", "-d", path])
            self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW", program)
            self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE", program)
            self.assertIn("GNU_RELRO", run(["readelf", "-l", path]), program)
            symbols = run(["readelf", "--dyn-syms", "-W", path])
            self.assertRegex(symbols, r" __\w+_chk(@|\s)", program)
            self.assertIn("__stack_chk_fail", symbols, program)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cpack", default="cpack")
    ARGS, rest = parser.parse_known_args()
    ARGS.build_dir = os.path.abspath(ARGS.build_dir)
    ARGS.source_dir = os.path.abspath(ARGS.source_dir)
    # dpkg-shlibdeps (dpkg-dev) and file are what cpack needs for the package's dependencies.
    for tool in (ARGS.cpack, "dpkg-deb", "dpkg-shlibdeps", "file"):
        if shutil.which(tool) is None:
            print("skipped: " + tool + " is not installed")
            return SKIPPED
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
