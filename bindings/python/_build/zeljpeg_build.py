"""The build backend: setuptools' own, reached where pip isolates the
build from the interpreter's packages.

pip's build isolation hides the interpreter's site-packages and would
download setuptools and wheel from an index; offline that fails. The
interpreter that runs this backend has them (Debian's python3-setuptools
and python3-wheel), so its own site directories are put back on the path
before setuptools is imported, and no further requirement is declared.
"""

import os
import site
import sys
import sysconfig


def _interpreter_site_dirs():
    dirs = []
    for scheme_key in ("purelib", "platlib"):
        for base in {sys.base_prefix, sys.prefix}:
            try:
                dirs.append(sysconfig.get_path(scheme_key, vars={"base": base, "platbase": base}))
            except KeyError:
                pass
    try:
        dirs.extend(site.getsitepackages())
    except AttributeError:
        pass
    # Debian keeps its packaged modules apart from the scheme's folders.
    version = "%d" % sys.version_info[0]
    dirs.append(os.path.join(sys.base_prefix, "lib", "python" + version, "dist-packages"))
    dirs.append("/usr/lib/python3/dist-packages")
    return [d for d in dict.fromkeys(dirs) if d and os.path.isdir(d)]


try:
    import setuptools  # noqa: F401
except ImportError:
    sys.path.extend(d for d in _interpreter_site_dirs() if d not in sys.path)
    try:
        import setuptools  # noqa: F401
    except ImportError:
        raise ImportError("building zeljpeg needs setuptools and wheel (Debian: python3-setuptools "
                          "python3-wheel), not found for %s" % sys.executable) from None
try:
    import wheel  # noqa: F401
except ImportError:
    sys.path.extend(d for d in _interpreter_site_dirs() if d not in sys.path)

from setuptools import build_meta as _meta  # noqa: E402

build_sdist = _meta.build_sdist
build_wheel = _meta.build_wheel
prepare_metadata_for_build_wheel = _meta.prepare_metadata_for_build_wheel
if hasattr(_meta, "build_editable"):
    build_editable = _meta.build_editable
    prepare_metadata_for_build_editable = _meta.prepare_metadata_for_build_editable


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []
