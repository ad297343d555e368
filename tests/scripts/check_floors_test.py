#!/usr/bin/env python3
"""The floor check against small trees laid out for each case: a clean tree passes, and each
planted fault (a cycle, an upward relative include, another module's internal header) fails
with a line that names it. Run with the check's path as the only argument."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

# A tree with the shape of the real one: a library folder, a subfolder layer and server
# modules of one or several files, every include pointing down.
CLEAN = {
    "backend/_libs/foundation/str.h": "",
    "backend/_libs/foundation/str_internal.h": "",
    "backend/_libs/foundation/json.cpp": '#include "str_internal.h"\n',
    "backend/_libs/fdb2/fdb.h": '#include "str.h"\n',
    "backend/_libs/fdb2/fdb_internal.h": "",
    "backend/_libs/fdb2/fdb.cpp": '#include "fdb.h"\n#include "fdb_internal.h"\n',
    "backend/_libs/fdb2/fdb_tree.cpp": '#include "fdb_internal.h"\n',
    "backend/server/store/obj.h": '#include "fdb.h"\n',
    "backend/server/store/obj.cpp": '#include "obj.h"\n#include "fdb.h"\n',
    "backend/server/accounts/user.h": "",
    "backend/server/accounts/user_internal.h": '#include "user.h"\n',
    "backend/server/accounts/user.cpp": '#include "user_internal.h"\n#include "obj.h"\n',
    "backend/server/accounts/user_session.cpp": '#include "user_internal.h"\n',
    "backend/server/api/api_user.h": "",
    "backend/server/api/api_user.cpp": '#include "api_user.h"\n#include "user.h"\n',
    "backend/server/process/main/main.cpp": '#include "api_user.h"\n#include "obj.h"\n',
    "tests/backend/_libs/fdb2/fdb_test.cpp": '#include "fdb_internal.h"\n',
    "tests/backend/server/accounts/user_fixture.h": '#include "user_internal.h"\n',
    "tests/backend/server/accounts/user_test.cpp": '#include "user_fixture.h"\n',
    "bench/user_bench.cpp": '#include "user.h"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run(
            [sys.executable, CHECK, root], capture_output=True, text=True, timeout=60
        )
        return done.returncode, done.stderr


def planted(**changes):
    files = dict(CLEAN)
    for rel, text in changes.items():
        files[rel] = files.get(rel, "") + text
    return files


class FloorCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, err = run_check(CLEAN)
        self.assertEqual((rc, err), (0, ""))

    def test_cycles_fail(self):
        cases = [
            # The store reaching the accounts: a two-module cycle.
            ("obj includes user", {"backend/server/store/obj.cpp": '#include "user.h"\n'}, "obj user"),
            # Through a second file of a module and a header of a third: three modules.
            (
                "user_session reaches api_user",
                {"backend/server/accounts/user_session.cpp": '#include "api_user.h"\n'},
                "api_user user",
            ),
            # A layer in a subfolder reaching up into the server's own modules.
            ("fdb reaches obj", {"backend/_libs/fdb2/fdb_tree.cpp": '#include "obj.h"\n'}, "fdb obj"),
            # An include in a header counts like one in a source file.
            ("obj.h includes user.h", {"backend/server/store/obj.h": '#include "user.h"\n'}, "obj user"),
            # Two modules of a library below the server: files and clocks reaching each other.
            (
                "file and time_ in the foundation",
                {
                    "backend/_libs/foundation/file.h": "",
                    "backend/_libs/foundation/file_tree.cpp": '#include "file.h"\n#include "time_.h"\n',
                    "backend/_libs/foundation/time_.h": "",
                    "backend/_libs/foundation/time_.cpp": '#include "time_.h"\n#include "file.h"\n',
                },
                "file time",
            ),
        ]
        for name, change, modules in cases:
            with self.subTest(name):
                rc, err = run_check(planted(**change))
                self.assertEqual(rc, 1)
                self.assertIn("cycle between modules: " + modules + "\n", err)

    def test_upward_includes_fail(self):
        cases = [
            # The store reaching the API with no path back: no cycle, only the floor order.
            (
                "prj_path reaches api_user",
                {
                    "backend/server/store/prj_path.h": "",
                    "backend/server/store/prj_path.cpp": '#include "prj_path.h"\n#include "api_user.h"\n',
                },
                "backend/server/store/prj_path.cpp",
                "api_user.h",
                "store",
                "api",
            ),
            # A header of the accounts reaching the API.
            ("user.h includes api_user.h", {"backend/server/accounts/user.h": '#include "api_user.h"\n'},
             "backend/server/accounts/user.h", "api_user.h", "accounts", "api"),
            # The foundation reaching a library above it.
            ("str.h includes fdb.h", {"backend/_libs/foundation/str.h": '#include "fdb.h"\n'},
             "backend/_libs/foundation/str.h", "fdb.h", "foundation", "fdb2"),
            # A library of the tree reaching a server floor.
            ("fdb reaches user", {"backend/_libs/fdb2/fdb_tree.cpp": '#include "user.h"\n'},
             "backend/_libs/fdb2/fdb_tree.cpp", "user.h", "fdb2", "accounts"),
        ]
        for name, change, rel, header, low, high in cases:
            with self.subTest(name):
                rc, err = run_check(planted(**change))
                self.assertEqual(rc, 1)
                self.assertIn(
                    '%s: includes "%s", up from the %s floor to the %s floor, which it does not '
                    "stand on\n" % (rel, header, low, high),
                    err,
                )

    def test_includes_of_a_floor_below_that_the_library_does_not_link_fail(self):
        # The file database links the foundation alone: the network and the driver framework
        # stand lower in the table, yet its build would not find them.
        files = dict(CLEAN)
        files["backend/_libs/network/ns.h"] = '#include "str.h"\n'
        files["backend/_libs/drv/drv.h"] = '#include "ns.h"\n'
        files["backend/server/store/obj.cpp"] += '#include "ns.h"\n#include "drv.h"\n'
        with self.subTest("the links passed through are allowed"):
            self.assertEqual(run_check(files), (0, ""))
        for header, floor in (("ns.h", "network"), ("drv.h", "drv")):
            with self.subTest(header):
                planted_files = dict(files)
                planted_files["backend/_libs/fdb2/fdb_tree.cpp"] += '#include "%s"\n' % header
                rc, err = run_check(planted_files)
                self.assertEqual(rc, 1)
                self.assertIn(
                    'backend/_libs/fdb2/fdb_tree.cpp: includes "%s", across from the fdb2 floor to '
                    "the %s floor, which it does not stand on\n" % (header, floor),
                    err,
                )

    def test_file_on_no_floor_fails(self):
        rc, err = run_check(planted(**{"backend/server/misc.h": "", "backend/server/misc.cpp": ""}))
        self.assertEqual(rc, 1)
        self.assertIn("backend/server/misc.cpp: stands on no floor\n", err)
        self.assertIn("backend/server/misc.h: stands on no floor\n", err)

    def test_downward_include_from_a_new_module_passes(self):
        rc, err = run_check(
            planted(
                **{
                    "backend/server/accounts/acs.h": '#include "user.h"\n',
                    "backend/server/accounts/acs_group.cpp": '#include "acs.h"\n#include "obj.h"\n',
                    "backend/server/api/api_user.cpp": '#include "acs.h"\n',
                }
            )
        )
        self.assertEqual((rc, err), (0, ""))

    def test_relative_includes_fail(self):
        for rel in (
            "tests/backend/server/accounts/user_test.cpp",
            "backend/server/store/obj.cpp",
            "backend/_libs/foundation/json.cpp",
            "bench/user_bench.cpp",
        ):
            with self.subTest(rel):
                rc, err = run_check(planted(**{rel: '#include "../_libs/network/ns.h"\n'}))
                self.assertEqual(rc, 1)
                self.assertIn(rel + ': relative include "../_libs/network/ns.h"', err)

    def test_internal_header_of_another_module_fails(self):
        cases = [
            ("another server module", "backend/server/store/obj.cpp", "user_internal.h"),
            ("another test folder's file", "tests/backend/server/accounts/user_test.cpp", "fdb_internal.h"),
            ("a test of another module", "tests/backend/server/api/api_user_test.cpp", "user_internal.h"),
            ("a module's own name in another folder", "backend/_libs/fdb2/user_x.cpp", "user_internal.h"),
            ("a benchmark", "bench/user_bench.cpp", "user_internal.h"),
        ]
        for name, rel, header in cases:
            with self.subTest(name):
                rc, err = run_check(planted(**{rel: '#include "%s"\n' % header}))
                self.assertEqual(rc, 1)
                self.assertIn('%s: includes "%s", internal to another module' % (rel, header), err)

    def test_missing_server_folder_is_an_error(self):
        rc, err = run_check({"backend/_libs/foundation/str.h": ""})
        self.assertEqual(rc, 2)
        self.assertIn("no backend/server", err)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
