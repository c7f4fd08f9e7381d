"""Builds the Python module `sorvane` through the project's CMake build.

Offline, with Debian's packages only:
    python3 -m pip install --no-build-isolation .
(see README.md, "Python module", for where it installs on Debian 12).
CMAKE_BUILD_PARALLEL_LEVEL sets the compile jobs (default: all cores).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    # The one version, from the project() line of CMakeLists.txt.
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Sorvane VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # The preset "python" of CMakePresets.json (build-pip/cmake) sets
        # every option, for the interpreter that runs this.
        build = ROOT / "build-pip" / "cmake"
        subprocess.check_call(["cmake", "--preset", "python", f"-DPython_EXECUTABLE={sys.executable}"], cwd=ROOT)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", "--preset", "python", "-j", jobs], cwd=ROOT)
        built = next((build / "python").glob("sorvane*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        # The picture-format module, loaded on the first read or write of a
        # picture that is not a BMP, and the helper process that runs it are
        # looked for beside the extension.
        shutil.copyfile(build / "lib" / "libsorvane-formats.so", target.parent / "libsorvane-formats.so")
        helper = target.parent / "sorvane-formats-helper"
        shutil.copyfile(build / "lib" / "sorvane-formats-helper", helper)
        helper.chmod(0o755)


setup(
    name="sorvane",
    version=project_version(),
    description="Tensor-driven anisotropic diffusion on numpy arrays, bit for bit the Sorvane Filter programs",
    python_requires=">=3.9",
    install_requires=["numpy"],
    ext_modules=[Extension("sorvane", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Apart from the CMake build folders (build*/) of the checkout.
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)
