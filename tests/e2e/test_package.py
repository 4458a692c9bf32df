"""The Debian package: built from the tree, installed on this machine, and its
service started the way the unit starts it.

systemd does not run as process 1 here, so the unit's ExecStart line is run
by hand, with what the service manager would give it: a notify socket it
must report READY=1 on, and its runtime and log directories (private
tmpfs mounts, so that nothing of another daemon on this machine is touched).
The unit file itself is checked by systemd-analyze once installed.
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import lab

PKG = "v2uzur"


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=600, **kw)


def installed_version():
    r = run(["dpkg-query", "-W", "-f=${Status} ${Version}", PKG])
    return r.stdout.split()[-1] if r.returncode == 0 and "install ok installed" in r.stdout \
        else None


@pytest.fixture(scope="module")
def deb():
    if os.geteuid() != 0 or not shutil.which("dpkg-deb") or not shutil.which("unshare"):
        pytest.skip("needs root, dpkg and unshare to install the package")
    r = run(["cpack", "-G", "DEB"], cwd=lab.BUILD)
    assert r.returncode == 0, r.stdout + r.stderr
    m = re.search(r"package: (\S+\.deb) generated", r.stdout)
    assert m, r.stdout
    return m.group(1)


@pytest.fixture(scope="module")
def installed(deb):
    before = installed_version()
    # apt waits for a dpkg lock another installation may hold.
    r = run(["apt-get", "install", "-y", "-q", "--no-install-recommends",
             "-o", "DPkg::Lock::Timeout=300", deb],
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    assert r.returncode == 0, r.stdout + r.stderr
    yield
    if before is None:
        r = run(["dpkg", "--purge", PKG])
        assert r.returncode == 0, r.stdout + r.stderr


def test_package_holds_the_service(deb):
    files = run(["dpkg-deb", "-c", deb]).stdout
    for path in ["./usr/sbin/v2uzurd", "./usr/bin/v2uzurctl",
                 "./usr/lib/v2uzur/libv2uzurhost.so", "./usr/lib/v2uzur/plugins/v2uzur_plugin.so",
                 "./etc/v2uzur/startup.conf", "./lib/systemd/system/v2uzurd.service",
                 "./usr/share/man/man8/v2uzurd.8.gz", "./usr/share/man/man8/v2uzurctl.8.gz"]:
        assert re.search(r" %s$" % re.escape(path), files, re.M), path
    # Nothing of the build tree (tests, benchmarks) comes along.
    assert "_test" not in files and "_bench" not in files
    ctl = run(["dpkg-deb", "--ctrl-tarfile", deb])
    assert ctl.returncode == 0
    assert run(["dpkg-deb", "-f", deb, "Depends"]).stdout.count("libc6") == 1
    conf = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], capture_output=True, text=True)
    assert conf.stdout.strip() == "/etc/v2uzur/startup.conf"


def test_installed_unit_and_pages(installed):
    assert run(["getent", "group", "v2uzur"]).returncode == 0
    r = run(["systemd-analyze", "verify", "/lib/systemd/system/v2uzurd.service"])
    assert r.returncode == 0, r.stdout + r.stderr
    unit = open("/lib/systemd/system/v2uzurd.service").read()
    for line in ["Type=notify", "Restart=on-failure", "RuntimeDirectory=v2uzur"]:
        assert line in unit.splitlines()
    assert "CAP_SYS_ADMIN" not in unit and "CapabilityBoundingSet=" in unit
    for page in ("v2uzurd", "v2uzurctl"):
        r = run(["man", "-P", "cat", "/usr/share/man/man8/%s.8.gz" % page],
                env=dict(os.environ, MANWIDTH="80"))
        assert r.returncode == 0 and "SYNOPSIS" in r.stdout, r.stderr
    assert run(["/usr/sbin/v2uzurd", "--help"]).returncode == 0


def exec_start():
    unit = open("/lib/systemd/system/v2uzurd.service").read()
    m = re.search(r"^ExecStart=(.*)$", unit, re.M)
    return shlex.split(m.group(1))


def test_exec_start_line_reports_ready_and_serves(installed):
    argv = exec_start()
    assert argv[0] == "/usr/sbin/v2uzurd"
    tmp = tempfile.mkdtemp(prefix="v2uzur-unit.")
    notify_path = os.path.join(tmp, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(30)
    # What the unit gives the service: /run/v2uzur and /var/log/v2uzur,
    # here private to the daemon's mount namespace.
    wrapper = ("mount -t tmpfs -o mode=0755 tmpfs /run/v2uzur && "
               "mount -t tmpfs -o mode=0750 tmpfs /var/log/v2uzur && exec \"$@\"")
    # Mount points only; left as they were found.
    made = [d for d in ("/run/v2uzur", "/var/log/v2uzur") if not os.path.isdir(d)]
    for d in made:
        os.makedirs(d)
    proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                             wrapper, "sh"] + argv,
                            env=dict(os.environ, NOTIFY_SOCKET=notify_path),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        msgs = []
        deadline = time.time() + 30
        while not any("READY=1" in m for m in msgs) and time.time() < deadline:
            msgs.append(notify.recv(4096).decode())
        assert any("READY=1" in m for m in msgs), msgs
        pid = int(re.search(r"MAINPID=(\d+)", "".join(msgs)).group(1))

        def inside(*cmd):
            return run(["nsenter", "-t", str(pid), "-m"] + list(cmd))

        r = inside("/usr/bin/v2uzurctl", "show", "plugins")
        assert r.returncode == 0 and "v2uzur_plugin.so" in r.stdout, r.stdout + r.stderr
        inside("/usr/bin/v2uzurctl", "v2uzur", "logging", "enable")
        r = inside("/usr/bin/v2uzurctl", "create", "v2uzur", "tunnel", "instance", "0")
        assert r.returncode == 0, r.stderr
        r = inside("/usr/bin/v2uzurctl", "--json", "show", "v2uzur", "info")
        assert '"tunnels":1' in r.stdout, r.stdout + r.stderr
        # The sockets carry the package's group.
        r = inside("stat", "-c", "%a %G", "/run/v2uzur/cli.sock")
        assert r.stdout.split() == ["660", "v2uzur"], r.stdout
        # The log file copies the event log (the tunnel's creation) with wall-clock times.
        r = inside("cat", "/var/log/v2uzur/v2uzurd.log")
        lines = r.stdout.splitlines()
        assert any("Created v2uzur0" in line for line in lines), r.stdout + r.stderr
        for line in lines:
            assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S", line), line
        os.kill(pid, signal.SIGTERM)
        msgs = []
        try:
            while not any("STOPPING=1" in m for m in msgs):
                msgs.append(notify.recv(4096).decode())
        except socket.timeout:
            pass
        assert any("STOPPING=1" in m for m in msgs)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        notify.close()
        shutil.rmtree(tmp, ignore_errors=True)
        for d in made:
            try:
                os.rmdir(d)
            except OSError:
                pass
