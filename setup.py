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
from setuptools.command.develop import develop
from setuptools.command.editable_wheel import editable_wheel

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
        built = next((build / "python" / "sorvane").glob("_sorvane*.so"))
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
        # The shipped presets, where the package looks for them
        # (sorvane.presets(), diffuse(preset=...)).
        presets = target.parent / "presets"
        shutil.rmtree(presets, ignore_errors=True)
        shutil.copytree(build / "share" / "sorvane" / "presets", presets)


def refuse_editable(_command):
    # An editable install would import the package from python/sorvane, where
    # neither the compiled part nor the picture-format module it loads are.
    sys.exit("sorvane: editable installs (pip install -e) are not supported: install with\n"
             "    python3 -m pip install --no-build-isolation .\n"
             "again after each change, or for development build the module with CMake\n"
             "(-DSORVANE_BUILD_PYTHON=ON) and put <build>/python on PYTHONPATH (see README.md, Python module).")


class NoEditableWheel(editable_wheel):
    run = refuse_editable


class NoDevelop(develop):
    run = refuse_editable


setup(
    name="sorvane",
    version=project_version(),
    description="Tensor-driven anisotropic diffusion on numpy arrays, bit for bit the Sorvane Filter programs",
    python_requires=">=3.9",
    install_requires=["numpy"],
    packages=["sorvane"],
    package_dir={"sorvane": "python/sorvane"},
    package_data={"sorvane": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("sorvane._sorvane", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "editable_wheel": NoEditableWheel, "develop": NoDevelop},
    # Apart from the CMake build folders (build*/) of the checkout.
    options={"build": {"build_base": "build-pip"}},
    zip_safe=False,
)
