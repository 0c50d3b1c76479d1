# The parts of the build that pyproject.toml cannot say: the native library
# goes into the package, and the wheel is tagged py3-none-<platform> for
# the library it holds (the binding is ctypes: any Python 3 of that
# platform loads it).
#
# Where the library comes from:
#   ZELJPEG_WHEEL_LIBRARY=path    a library built beforehand (the DLLs of
#                                 the Windows build, or a Linux build's .so)
#   otherwise                     the project's CMakeLists.txt two folders
#                                 up, built here (Release, library only)
# The optimizer library (ZelJpegOptimize, for encode(optimize=True)) goes in
# beside it: ZELJPEG_WHEEL_OPTIMIZER=path, else the one in the library's
# folder (libZelJpegOptimize.so, ZelJpegOptimize.dll), which CMake builds
# beside it; a package without it encodes, and optimize=True says what is
# missing.
# ZELJPEG_WHEEL_PLATFORM names the wheel's platform tag when the library is
# not for this machine (win32, win_amd64). The project's LICENSE goes into
# the package beside the library.
import glob
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LIBRARY_FILES = ("libZelJpegEncoder.so", "libZelJpegEncoder.so.1", "libZelJpegEncoder.dylib",
                 "ZelJpegEncoder.dll", "libZelJpegOptimize.so", "libZelJpegOptimize.dylib",
                 "ZelJpegOptimize.dll")


def _cmake_library():
    """Builds the shared library from the project's sources; its path."""
    if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")):
        return None
    if shutil.which("cmake") is None:
        sys.exit("zeljpeg: building the library needs CMake and a C++20 compiler "
                 "(Debian: cmake g++), or set ZELJPEG_WHEEL_LIBRARY to a built library")
    build = os.path.join(HERE, "build", "cmake")
    off = ["-D%s=OFF" % o for o in ("ZEL_BUILD_TESTS", "ZEL_BUILD_TOOLS", "ZEL_BUILD_EXAMPLES",
                                    "ZEL_BUILD_STRESS", "ZEL_BUILD_BENCH", "ZEL_BUILD_FUZZ")]
    subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"] + off)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
    subprocess.check_call(["cmake", "--build", build, "--target", "ZelJpegEncoder", "ZelJpegOptimize",
                           "-j", jobs])
    found = [p for n in ("libZelJpegEncoder.so", "libZelJpegEncoder.dylib", "ZelJpegEncoder.dll")
             for p in glob.glob(os.path.join(build, "**", n), recursive=True)]
    if not found:
        sys.exit("zeljpeg: CMake built no library in %s" % build)
    return os.path.realpath(found[0])


def _library():
    given = os.environ.get("ZELJPEG_WHEEL_LIBRARY")
    if given:
        if not os.path.isfile(given):
            sys.exit("zeljpeg: ZELJPEG_WHEEL_LIBRARY=%s is not a file" % given)
        return given
    return _cmake_library()


def _optimizer(library):
    """The optimizer library for the package: given, or beside `library`."""
    given = os.environ.get("ZELJPEG_WHEEL_OPTIMIZER")
    if given:
        if not os.path.isfile(given):
            sys.exit("zeljpeg: ZELJPEG_WHEEL_OPTIMIZER=%s is not a file" % given)
        return given
    folder = os.path.dirname(library)
    for name in ("libZelJpegOptimize.so", "libZelJpegOptimize.dylib", "ZelJpegOptimize.dll"):
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.realpath(os.path.join(folder, name))
    return None


def _package_name(path, stem):
    """The name a library of `stem` has in the package, after its kind."""
    if path.lower().endswith(".dll"):
        return stem + ".dll"
    return "lib%s.%s" % (stem, "dylib" if path.endswith(".dylib") else "so")


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        package = os.path.join(self.build_lib, "zeljpeg")
        # What an earlier build of another platform left there goes first.
        for name in LIBRARY_FILES + ("LICENSE",):
            if os.path.exists(os.path.join(package, name)):
                os.remove(os.path.join(package, name))
        library = _library()
        if library is None:
            print("zeljpeg: no library to put in the package (no CMakeLists.txt at %s and no "
                  "ZELJPEG_WHEEL_LIBRARY); it will need ZELJPEG_LIBRARY" % ROOT)
        else:
            shutil.copyfile(library, os.path.join(package, _package_name(library, "ZelJpegEncoder")))
            optimizer = _optimizer(library)
            if optimizer is None:
                print("zeljpeg: no ZelJpegOptimize library beside %s: the package will not "
                      "take optimize=True" % library)
            else:
                shutil.copyfile(optimizer,
                                os.path.join(package, _package_name(optimizer, "ZelJpegOptimize")))
        for licence in (os.path.join(HERE, "LICENSE"), os.path.join(ROOT, "LICENSE")):
            if os.path.isfile(licence):
                shutil.copyfile(licence, os.path.join(package, "LICENSE"))
                break


class WithLibrary(Distribution):
    """A distribution with a native part: installed into platlib, and the
    wheel is not pure."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        platform = os.environ.get("ZELJPEG_WHEEL_PLATFORM") or \
            sysconfig.get_platform().replace("-", "_").replace(".", "_")
        return "py3", "none", platform


setup(distclass=WithLibrary, cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel})
