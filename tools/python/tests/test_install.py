"""The package as installed: where Debian's /usr/bin/python3 looks for the
prefix, importable from there, exporting nothing but its PyInit_."""
import os
import subprocess
import sys

from conftest import run


def test_install_layout_and_exports(tmp_path):
    prefix = tmp_path / "prefix"
    p = run(os.environ["KFRASU_CMAKE"], "--install", os.environ["KFRASU_BUILD"], "--prefix", prefix)
    assert p.returncode == 0, p.stderr
    version = "python%d.%d" % sys.version_info[:2]
    site = prefix / "lib" / version / "dist-packages"
    package = site / "kfrasu"
    names = sorted(os.listdir(package))
    ext = [n for n in names if n.startswith("_kfrasu.") and n.endswith(".so")]
    assert ext and "pillow.py" in names and "__init__.py" in names, names
    # One defined dynamic symbol: the module's entry point.
    nm = run("nm", "-D", "--defined-only", package / ext[0])
    assert nm.returncode == 0, nm.stderr
    assert [line.split()[-1] for line in nm.stdout.decode().splitlines()] == ["PyInit__kfrasu"]
    # Imported from the install by a plain interpreter started in an empty directory.
    code = "import kfrasu.pillow, kfrasu, PIL.Image; print(kfrasu.__file__); print(PIL.Image.OPEN['SUN'][0].__module__)"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.split()
    assert first.startswith(str(site)) and second == "kfrasu.pillow"


def test_prefix_usr_installs_into_lib_python3_dist_packages(tmp_path):
    env = dict(os.environ, DESTDIR=str(tmp_path / "root"))
    p = subprocess.run([os.environ["KFRASU_CMAKE"], "--install", os.environ["KFRASU_BUILD"], "--prefix", "/usr"],
                       capture_output=True, env=env)
    assert p.returncode == 0, p.stderr
    package = tmp_path / "root" / "usr" / "lib" / "python3" / "dist-packages" / "kfrasu"
    assert (package / "pillow.py").exists()
    assert any(n.startswith("_kfrasu.") for n in os.listdir(package))


def test_dist_packages_for_the_prefixes_debian_reads():
    # /usr/local's directory is on /usr/bin/python3's path as it comes, and
    # /usr's lib/python3/dist-packages: the two the install names.
    out = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"],
                         capture_output=True, text=True, env={}, cwd="/")
    paths = out.stdout.split()
    assert "/usr/local/lib/python%d.%d/dist-packages" % sys.version_info[:2] in paths
    assert "/usr/lib/python3/dist-packages" in paths
