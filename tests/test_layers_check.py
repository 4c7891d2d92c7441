#!/usr/bin/env python3
"""The layers check on a small tree of its own: clean it passes; each planted
use across rooms, in each include spelling, link edge and a folder that is
no room, it names."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_layers  # noqa: E402

TREE = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(fixture CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_subdirectory(platform)
add_subdirectory(stream)
add_subdirectory(host)
add_subdirectory(engines/p2pcore)
""",
    "platform/CMakeLists.txt": """add_library(zent_platform STATIC Com.cpp)
target_include_directories(zent_platform PUBLIC ${CMAKE_SOURCE_DIR})
""",
    "platform/Com.h": "#pragma once\n",
    "platform/Com.cpp": '#include "platform/Com.h"\n#include <string>\n',
    "stream/CMakeLists.txt": "add_library(zent_stream STATIC Svr.cpp)\ntarget_link_libraries(zent_stream PUBLIC zent_platform)\n",
    "stream/Svr.h": '#pragma once\n#include "platform/Com.h"\n',
    "stream/Svr.cpp": '#include "stream/Svr.h"\n',
    "host/CMakeLists.txt": "add_library(zent_host STATIC Main.cpp)\ntarget_link_libraries(zent_host PUBLIC zent_stream)\n",
    "host/Main.h": "#pragma once\n",
    "host/Main.cpp": '#include "host/Main.h"\n#include <stream/Svr.h>\n#include "../platform/Com.h"\n',
    "engines/p2pcore/CMakeLists.txt": """add_library(p2pcore SHARED Exports.cpp)
set_property(TARGET p2pcore PROPERTY INCLUDE_DIRECTORIES ${CMAKE_CURRENT_SOURCE_DIR})
""",
    "engines/p2pcore/Exports.cpp": '#include "loops/Loops.h"\n',
    "engines/p2pcore/loops/Loops.h": "#pragma once\n",
}

# (what is planted, file, text added to it, what the check says)
PLANTED = [
    ("quoted from the top", "platform/Com.cpp", '#include "stream/Svr.h"\n', "platform may not include stream/Svr.h"),
    ("angle brackets", "stream/Svr.cpp", "#include <host/Main.h>\n", "stream may not include host/Main.h"),
    ("relative", "stream/Svr.h", '#include "../host/Main.h"\n', "stream may not include host/Main.h"),
    ("engine beyond its platform files", "engines/p2pcore/loops/Loops.h", '#include "../../../platform/Com.h"\n',
     "engines/p2pcore/loops may not include platform/Com.h"),
    ("engine reaching the host", "engines/p2pcore/loops/Loops.h", "#  include <host/Main.h>\n",
     "engines/p2pcore/loops may not include host/Main.h"),
    ("folder that is no room", "extras/Thing.cpp", "int thing;\n", "folder extras is no room"),
    ("link edge", "platform/CMakeLists.txt", "target_link_libraries(zent_platform PRIVATE zent_stream)\n",
     "target zent_platform (platform) may not link zent_stream (stream)"),
    ("link edge from a folder that is no room", "CMakeLists.txt", "add_library(extra STATIC platform/Com.cpp)\n",
     "target extra: its folder is no room"),
]


class LayersCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="layers-")
        cls.src = os.path.join(cls.dir, "src")
        for name, text in TREE.items():
            cls.write(name, text)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def write(cls, name, text):
        path = os.path.join(cls.src, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def check(self):
        build = tempfile.mkdtemp(dir=self.dir)
        subprocess.run(["cmake", "-S", self.src, "-B", build], check=True, stdout=subprocess.DEVNULL)
        return test_layers.breaks(self.src, build)

    def test_clean_tree_passes(self):
        self.assertEqual(self.check(), [])

    def test_each_planted_use_is_named(self):
        for what, name, text, says in PLANTED:
            with self.subTest(what):
                path = os.path.join(self.src, name)
                before = open(path).read() if os.path.exists(path) else None
                self.write(name, (before or "") + text)
                try:
                    found = self.check()
                finally:
                    if before is None:
                        shutil.rmtree(os.path.join(self.src, os.path.dirname(name)))
                    else:
                        self.write(name, before)
                self.assertEqual(len(found), 1, found)
                self.assertIn(says, found[0])


if __name__ == "__main__":
    unittest.main()
