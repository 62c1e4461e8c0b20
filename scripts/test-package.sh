#!/usr/bin/env bash
# Installs the Debian package into a fresh Debian 12 root, boots that root with systemd in a
# container with a network of its own (loopback only), and checks there:
# - apt resolves its Depends; `drennik --version` and `--help` work;
# - installed, the service is safe and stays down: empty passwords file 0640 root:drennik,
#   maildrop root 0750 drennik, drennik.conf a conffile, the unit enabled, verified, and
#   skipped at boot by its condition (not failed); its hardening as systemd's offline security
#   analysis reads it;
# - with a user added by mkpasswd, `systemctl start` runs it on port 110 as drennik with only
#   CAP_NET_BIND_SERVICE, a system call filter and the unit's descriptor limit; USER in clear is
#   refused; over STLS (curl, and poplib with the certificate pinned by the printed fingerprint)
#   a message is fetched byte-exact and deleted; the journal has no warning, the settings
#   the unit's --check printed, and the log's lines of the refused and the good login;
# - a bad line in drennik.conf stops the start, named in the journal; an admin's setting there
#   is used;
# - with trace-file set there, the trace goes to /var/log/drennik/trace.log (mode 0600, the
#   password masked); `systemctl reload` keeps the same process running and the journal says it
#   reloaded; the installed logrotate rule rotates the file and the server makes a new one;
# - a probe run under the unit's sandbox sees only AF_INET and AF_UNIX, only its own process,
#   a read-only system but a writable maildrop root, ptrace refused, and its SysV IPC removed;
# - an upgrade restarts the running server, keeps a stopped one stopped and the admin's files
#   (drennik.conf edited);
# - a maildrop root moved with a drop-in is refused until ReadWritePaths= follows it;
# - postinst refuses a maildrop root that is a symbolic link, and changes nothing it points to;
# - the package purges cleanly.
# MemoryMax= and TasksMax= are checked as systemd reads them: the container gets no memory or
# pids controller here, so they are not enforced in it.
# Needs root (mmdebstrap, systemd-nspawn) and the Debian archive. Builds the package first
# when build-package/ has none. Everything is bounded; the container and the root are removed.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "test-package.sh: run as root" >&2; exit 2; }
scripts/install-deps.sh

version=$(sed -n 's/^project(Drennik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=build-package/drennik_${version}_amd64.deb
[ -f "$deb" ] || scripts/package.sh
start=$SECONDS

root=$(mktemp -d /tmp/drennik-package-root.XXXXXX)
work=$(mktemp -d /tmp/drennik-package-work.XXXXXX)
nspawn=""
init=""
cleanup() {
    if [ -n "$nspawn" ]; then
        # SIGTERM halts the container; its first process is killed if the halt hangs, and with
        # it every process of the container.
        kill -TERM "$nspawn" 2>/dev/null || true
        for _ in $(seq 1 300); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        [ -z "$init" ] || kill -KILL "$init" 2>/dev/null || true
        kill -KILL "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    rm -rf "$work"
    # The container's mounts live in its own mount namespace, none under $root here.
    if ! findmnt -rn -o TARGET | grep -q "^$root"; then
        rm -rf --one-file-system "$root"
    else
        echo "test-package.sh: something is mounted under $root; left in place" >&2
    fi
}
trap cleanup EXIT

# The same package under a higher version, to upgrade to.
upgrade_version=${version}+1
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade" "$work/drennik_upgrade.deb" >/dev/null

echo "== a fresh Debian 12 root, with the package installed by apt =="
# Installed as an installer does, without a running systemd. The install's output is kept (in
# /root: mmdebstrap empties /tmp): the maintainer scripts must say nothing but one notice.
timeout 600 mmdebstrap --quiet --variant=apt --include=python3,whois,curl,systemd,systemd-sysv,logrotate \
    --customize-hook="copy-in $deb $work/drennik_upgrade.deb /root" \
    --customize-hook="chroot \"\$1\" sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        /root/$(basename "$deb") >/root/install.log 2>&1 || { cat /root/install.log; exit 1; }'" \
    bookworm "$root"
echo "(root made and package installed in $((SECONDS - start)) s)"

cat >"$root/root/inside.sh" <<'INSIDE'
#!/bin/bash
set -euo pipefail
trap 'echo "inside.sh: failed at line $LINENO" >&2' ERR
version=$1
upgrade_version=$2
deb=/root/drennik_${version}_amd64.deb
unit=/lib/systemd/system/drennik.service
passwords=/etc/drennik/passwords
conf=/etc/drennik/drennik.conf
maildir=/var/mail/drennik
export DEBIAN_FRONTEND=noninteractive
show() { systemctl show drennik -P "$1"; }
# Output is searched from a here-string: grep -q ending a pipe early would fail it (pipefail).
journal_has() {  # UNIT PATTERN: waits, 5 s at most, as the journal may lag the process
    for _ in $(seq 1 50); do
        grep -q "$2" <<<"$(journalctl -u "$1" -o cat)" && return 0
        sleep 0.1
    done
    return 1
}

echo "-- installed, unconfigured, booted"
test "$(QT_QPA_PLATFORM=offscreen drennik --version)" = "drennik $version"
grep -q -- '--root DIR' <<<"$(QT_QPA_PLATFORM=offscreen drennik --help)"
getent passwd drennik >/dev/null
test "$(stat -c '%F %U:%G %a' "$maildir")" = "directory drennik:drennik 750"
test "$(stat -c '%F %U:%G %a %s' "$passwords")" = "regular empty file root:drennik 640 0"
test "$(stat -c '%F %U:%G %a' "$conf")" = "regular file root:root 644"
grep -q "^ $conf [0-9a-f]\{32\}$" <<<"$(dpkg-query -W -f='${Conffiles}\n' drennik)"
grep -q "drennik: the service starts once $passwords has a user" /root/install.log
! grep -iE "warn|error|refus" /root/install.log || exit 1
test "$(systemctl is-enabled drennik)" = enabled
test "$(show ConditionResult) $(show ActiveState)" = "no inactive"
journal_has drennik "skipped because of an unmet condition check"
systemd-analyze verify --man=no "$unit"
echo "enabled, and skipped at boot: no user yet"

# Each hardening setting as systemd reads it; the total guards against settings removed later.
security=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1)
for setting in 'SystemCallFilter=~@mount' 'SystemCallFilter=~@module' 'SystemCallFilter=~@debug' \
        'SystemCallFilter=~@reboot' 'SystemCallFilter=~@swap' 'SystemCallFilter=~@clock' \
        'RestrictAddressFamilies=~AF_PACKET' 'RestrictAddressFamilies=~AF_NETLINK' \
        'RestrictAddressFamilies=~…' 'ProtectProc=' 'PrivateMounts=' 'RemoveIPC=' \
        'User=/DynamicUser=' 'NoNewPrivileges=' 'ProtectSystem=' 'ProtectHome=' 'PrivateTmp=' \
        'CapabilityBoundingSet=~CAP_SYS_ADMIN' 'CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)' \
        'RestrictNamespaces=~user' 'SystemCallArchitectures=' 'UMask='; do
    grep -qF "✓ $setting " <<<"$security" || { echo "not in force: $setting"; echo "$security"; exit 1; }
done
exposure=$(sed -n 's/.*Overall exposure level for drennik.service: \([0-9.]*\).*/\1/p' <<<"$security")
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { echo "exposure $exposure over 2.0"; exit 1; }
test "$(show LimitNOFILE) $(show TasksMax) $(show MemoryMax)" = "16384 256 2147483648"
echo "hardening as systemd reads it: exposure $exposure"

echo "-- the unit's sandbox, probed"
# The unit with the probe for its program, run once; its findings go to the journal.
cat >/usr/local/bin/drennik-probe <<'PY'
#!/usr/bin/python3
import ctypes, errno, os, resource, socket
def outcome(call):
    try:
        call()
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]
libc = ctypes.CDLL(None, use_errno=True)
print("probe inet6", outcome(lambda: socket.socket(socket.AF_INET6)))
print("probe netlink", outcome(lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW)))
print("probe inet", outcome(lambda: socket.socket(socket.AF_INET)))
print("probe unix", outcome(lambda: socket.socket(socket.AF_UNIX)))
print("probe others", [p for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid()])
print("probe system", outcome(lambda: open("/var/lib/drennik-probe", "w")))
print("probe root", os.access(os.environ["DRENNIK_ROOT"], os.W_OK))
print("probe nofile", resource.getrlimit(resource.RLIMIT_NOFILE)[0])
print("probe ptrace", libc.ptrace(0, 0, 0, 0), errno.errorcode.get(ctypes.get_errno()))
print("probe shm", libc.shmget(0, 4096, 0o1600) >= 0)
PY
chmod 0755 /usr/local/bin/drennik-probe
cp "$unit" /etc/systemd/system/drennik-probe.service
mkdir /etc/systemd/system/drennik-probe.service.d
printf '%s\n' '[Unit]' 'ConditionFileNotEmpty=' '[Service]' 'Type=oneshot' 'Restart=no' \
    'ExecStartPre=' 'ExecStart=' 'ExecStart=/usr/local/bin/drennik-probe' \
    >/etc/systemd/system/drennik-probe.service.d/probe.conf
systemctl daemon-reload
systemctl start drennik-probe
journal_has drennik-probe '^probe shm'
probe=$(journalctl -u drennik-probe -o cat | sed -n 's/^probe //p')
test "$probe" = "$(printf '%s\n' 'inet6 ok' 'netlink EAFNOSUPPORT' 'inet ok' 'unix ok' \
    'others []' 'system EROFS' 'root True' 'nofile 16384' 'ptrace -1 EPERM' 'shm True')" ||
    { echo "$probe"; exit 1; }
# RemoveIPC: the segment the probe left goes with the last process of its user.
for _ in $(seq 1 50); do
    [ -n "$(ipcs -m | awk '$3 == "drennik"')" ] || break
    sleep 0.1
done
test -z "$(ipcs -m | awk '$3 == "drennik"')"
rm -r /etc/systemd/system/drennik-probe.service* /usr/local/bin/drennik-probe
systemctl daemon-reload
echo "address families, processes, files, system calls and IPC as the unit says"

echo "-- a user added with mkpasswd; systemctl start"
printf 'alice:%s\n' "$(printf 's3cret' | mkpasswd -m yescrypt --stdin)" >>"$passwords"
test "$(stat -c '%U:%G %a' "$passwords")" = "root:drennik 640"
install -d -o drennik -g drennik -m 0700 "$maildir/alice"
printf 'Subject: packaged\r\n\r\nHello from the package.\r\n.starts with a dot\r\n' >"$maildir/alice/0001"
chown drennik:drennik "$maildir/alice/0001"
systemctl start drennik
journal() { journalctl -u drennik -o cat _PID="$(show MainPID)"; }
listening() {  # until the server started last says it listens
    for _ in $(seq 1 100); do
        grep -q '^listening on port' <<<"$(journal)" && return 0
        sleep 0.1
    done
    systemctl status drennik || true
    return 1
}
listening
grep -qx 'listening on port 110' <<<"$(journal)"
fingerprint=$(journal | sed -n 's/^TLS certificate SHA-256 fingerprint //p')
pid=$(show MainPID)
test "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = "$(id -u drennik)"
grep -qx 'NoNewPrivs:\s*1' "/proc/$pid/status"
grep -qx 'Seccomp:\s*2' "/proc/$pid/status"
grep -qx 'CapEff:\s*0000000000000400' "/proc/$pid/status"  # CAP_NET_BIND_SERVICE alone

# curl over STLS (the self-signed certificate is not trusted: --insecure), byte-exact.
curl -sS --max-time 20 --ssl-reqd --insecure pop3://alice:s3cret@127.0.0.1/1 >/root/fetched
cmp /root/fetched "$maildir/alice/0001"
# The same over IPv6, where the root has its loopback: the listener is dual-stack.
if grep -qs '^0\{31\}1 .* lo$' /proc/net/if_inet6; then
    curl -sS --max-time 20 --ssl-reqd --insecure 'pop3://alice:s3cret@[::1]/1' >/root/fetched6
    cmp /root/fetched6 "$maildir/alice/0001"
fi
python3 - "$fingerprint" "$maildir/alice/0001" <<'PY'
import hashlib, poplib, ssl, sys
fingerprint, path = sys.argv[1], sys.argv[2]
want = open(path, "rb").read()
pop = poplib.POP3("127.0.0.1", 110, timeout=10)
assert "STLS" in pop.capa(), pop.capa()
for command in ("USER alice", "PASS s3cret"):  # in clear: refused
    pop._putcmd(command)
    reply = pop._getline()[0]
    assert reply.startswith(b"-ERR"), (command, reply)
pop.quit()
pop = poplib.POP3("127.0.0.1", 110, timeout=10)
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE  # pinned below instead
pop.stls(context)
der = pop.sock.getpeercert(binary_form=True)
got = ":".join("%02X" % b for b in hashlib.sha256(der).digest())
assert got == fingerprint, (got, fingerprint)
pop.user("alice")
pop.pass_("s3cret")
assert pop.stat() == (1, len(want)), pop.stat()
_, lines, _ = pop.retr(1)
assert b"\r\n".join(lines) + b"\r\n" == want
pop.dele(1)
pop.quit()
print("USER in clear refused; over STLS with the pinned certificate: fetched and deleted")
PY
test ! -e "$maildir/alice/0001"
# Clean: the descriptor limit covers the default connections, the files are as the server wants.
! grep -iE 'warning|XDG_RUNTIME_DIR' <<<"$(journal)" || exit 1
# The operator's log reaches the journal, where the packaged fail2ban jail reads it.
for event in 'event=login-refused conn=[0-9]* client=127\.0\.0\.1:[0-9]* method=USER reason=tls-required' \
        'event=login conn=[0-9]* client=127\.0\.0\.1:[0-9]* user=alice method=USER tls=yes'; do
    journal_has drennik "^drennik: $event\$" || { echo "not in the journal: $event"; exit 1; }
done
# What the unit's check printed before the start: the settings it runs with.
for setting in 'port = 110' 'root = /var/mail/drennik' 'passwords = /etc/drennik/passwords' \
        'require-tls = yes' 'tls-self-signed = yes'; do
    journal_has drennik "^$setting\$" || { echo "not in the journal: $setting"; exit 1; }
done

echo "-- drennik.conf edited: a bad line stops the start; a good one is used"
systemctl stop drennik
printf 'max-per-address = 50\nbogus = on\n' >>"$conf"
! systemctl start drennik 2>/dev/null || exit 1
journal_has drennik "^drennik: $conf line $(wc -l <"$conf"): unknown option: bogus\$"
# Restart= retries a failed ExecStartPre as it does the shell check above, up to the start
# limit; then the unit stays failed.
for _ in $(seq 1 150); do [ "$(show ActiveState)" = failed ] && break; sleep 0.1; done
test "$(show ActiveState)" = failed
echo "failed; tried $(( $(show NRestarts) + 1 )) times"
systemctl stop drennik
sed -i '/^bogus = on$/d' "$conf"  # the admin's max-per-address stays, for the upgrade
systemctl reset-failed drennik
systemctl start drennik
listening
journal_has drennik '^max-per-address = 50$'
pid=$(show MainPID)
echo "a bad line refused with its number; the admin's setting used"

echo "-- the trace file: reloaded, rotated"
trace=/var/log/drennik/trace.log
grep -q "^ /etc/logrotate.d/drennik [0-9a-f]\{32\}$" <<<"$(dpkg-query -W -f='${Conffiles}\n' drennik)"
echo "trace-file = $trace" >>"$conf"
systemctl restart drennik
listening
pid=$(show MainPID)
test "$(stat -c '%F %U:%G %a' /var/log/drennik)" = "directory drennik:drennik 750"
test "$(stat -c '%F %U:%G %a' "$trace")" = "regular empty file drennik:drennik 600"
session() {  # a listing over STLS, until the trace file at $trace has its masked secret
    curl -sS --max-time 20 --ssl-reqd --insecure pop3://alice:s3cret@127.0.0.1/ >/dev/null
    for _ in $(seq 1 50); do
        # curl logs in by AUTH PLAIN where it is offered: its response line is masked whole.
        grep -qE ' >(PASS |AUTH [A-Z]+ )?\*\*\*\*<' "$trace" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
session
! grep -qe s3cret -e "$(printf '\0alice\0s3cret' | base64)" "$trace" || exit 1
systemctl reload drennik
journal_has drennik '^drennik: event=reload changed=none tls=yes fingerprint=[0-9A-F:]*$'
test "$(show ActiveState) $(show MainPID)" = "active $pid"
logrotate -f /etc/logrotate.d/drennik
for _ in $(seq 1 50); do [ -e "$trace" ] && break; sleep 0.1; done
test "$(stat -c '%F %U:%G %a' "$trace")" = "regular empty file drennik:drennik 600"
rotated=$(md5sum <"$trace.1")
session
test "$rotated" = "$(md5sum <"$trace.1")"
test "$(show ActiveState) $(show MainPID)" = "active $pid"
echo "reloaded by the same process; the trace rotated by logrotate into a new file"

echo "-- upgrade to $upgrade_version"
before=$(stat -c '%U:%G %a' "$passwords"; md5sum "$passwords" /etc/default/drennik "$conf")
dpkg -i /root/drennik_upgrade.deb >/root/upgrade.log 2>&1 || { cat /root/upgrade.log; exit 1; }
! grep -iE "warn|error|drennik:" /root/upgrade.log || exit 1
test "$(dpkg-query -W -f='${Version} ${Status}' drennik)" = "$upgrade_version install ok installed"
test "$before" = "$(stat -c '%U:%G %a' "$passwords"; md5sum "$passwords" /etc/default/drennik "$conf")"
grep -qx 'max-per-address = 50' "$conf"
test "$(stat -c '%F %U:%G %a' "$maildir")" = "directory drennik:drennik 750"
test "$(show ActiveState)" = active
test "$(show MainPID)" != "$pid"  # restarted: the new binary runs
systemctl stop drennik
dpkg -i /root/drennik_upgrade.deb >/dev/null 2>&1  # a reinstall
test "$(show ActiveState)" = inactive  # try-restart starts nothing
echo "a running server restarted by the upgrade, a stopped one left stopped; files kept"

echo "-- the maildrop root moved as the manual says"
install -d -o drennik -g drennik -m 0750 /srv/mail
override=/etc/systemd/system/drennik.service.d/override.conf  # what systemctl edit writes
mkdir -p "$(dirname "$override")"
printf '[Service]\nEnvironment=DRENNIK_ROOT=/srv/mail\n' >"$override"
systemctl daemon-reload
! systemctl start drennik 2>/dev/null || exit 1  # ReadWritePaths= forgotten: refused
systemctl stop drennik
journal_has drennik "maildrop root /srv/mail is missing or not writable"
echo 'ReadWritePaths=/srv/mail' >>"$override"
systemctl daemon-reload
systemctl reset-failed drennik
systemctl start drennik
listening
grep -q -- '--root /srv/mail ' <<<"$(tr '\0' ' ' <"/proc/$(show MainPID)/cmdline")"
systemctl stop drennik
rm -r "$(dirname "$override")"
systemctl daemon-reload
echo "refused while ReadWritePaths= did not follow DRENNIK_ROOT; served once it did"

echo "-- purge, then a maildrop root that is a symbolic link"
apt-get purge -y -q drennik >/dev/null 2>&1
for gone in /usr/bin/drennik "$passwords" "$conf" /etc/drennik /etc/default/drennik \
        /var/log/drennik; do
    test ! -e "$gone"
done
getent passwd drennik >/dev/null  # the user and the mail are kept
test -d "$maildir"
rm -rf "$maildir"
mkdir -m 0755 /root/elsewhere
ln -s /root/elsewhere "$maildir"
status=0
dpkg -i "$deb" >/root/symlink.log 2>&1 || status=$?
test "$status" -ne 0 || { cat /root/symlink.log; echo "installed over a symlink"; exit 1; }
grep -q "drennik: $maildir is a symbolic link; refusing" /root/symlink.log
test "$(stat -c '%U:%G %a' /root/elsewhere)" = "root:root 755"
rm "$maildir"
dpkg --configure drennik >/dev/null 2>&1
test "$(stat -c '%F %U:%G %a' "$maildir")" = "directory drennik:drennik 750"
test "$(show ActiveState)" = inactive  # installed under a running systemd: nothing started
echo "a symlinked maildrop root refused; configured once it was removed"
apt-get purge -y -q drennik >/dev/null 2>&1
test ! -e /usr/bin/drennik
echo "purged"
INSIDE
chmod +x "$root/root/inside.sh"

echo "== booted with systemd =="
systemd-nspawn --quiet --boot --private-network --register=no --keep-unit -D "$root" \
    </dev/null >"$work/console.log" 2>&1 &
nspawn=$!
state=""
for _ in $(seq 1 600); do
    init=$(pgrep -P "$nspawn" | head -1) || true
    if [ -n "$init" ]; then
        state=$(nsenter -t "$init" -a systemctl is-system-running 2>/dev/null) || true
        case "$state" in running | degraded) break ;; esac
    fi
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
case "$state" in
running | degraded) ;;
*) echo "the container did not boot (state: ${state:-none})"; cat "$work/console.log"; exit 1 ;;
esac
timeout 300 nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 /root/inside.sh "$version" "$upgrade_version"
echo "package test OK in $((SECONDS - start)) s"
