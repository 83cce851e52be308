#!/usr/bin/env bash
# Starts and stops the storage servers that the test suites run against, each
# on 127.0.0.1 with a free port, a temporary directory and fresh random
# credentials.
#
#   peer.sh start <peer>     start it; writes $VELLARI_PEER_DIR/<peer>.env
#   peer.sh stop <peer>      stop it and remove its temporary directory
#   peer.sh smoke <peer>     one request with the right and one with a wrong credential
#   peer.sh env <peer>       print the env file (source it to use the peer by hand)
#
# Peers: azurite (Blob service, Shared Key), s3 (s3rver behind the
# signature-checking proxy), apache (mod_dav, strict; Basic and bearer),
# rclone (rclone serve webdav, lax; Basic), polkit (a system D-Bus of its own
# with Debian's polkitd, the app's action, an unprivileged user that the
# program runs as, and a rule that lets polkit answer that user yes while the
# file $VELLARI_POLKIT_ALLOW exists and no otherwise; needs root).
# VELLARI_PEER_DIR defaults to ${TMPDIR:-/tmp}/vellari-peers.
#
# A peer whose program is not installed is not started: outside CI the start
# says so and writes no env file (the tests then skip); with CI=true it fails.
# A peer whose program is there but does not come up fails the start always.
# VELLARI_PEER_PROGRAM names another program to start in place of the
# peer's own (tests/peers/peer_sh_test.sh checks those rules with it).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cmd="${1:-}"
peer="${2:-}"
state="${VELLARI_PEER_DIR:-${TMPDIR:-/tmp}/vellari-peers}"
envfile="$state/$peer.env"
runfile="$state/$peer.run"
tool() { node "$here/peer_tool.mjs" "$@"; }

die() { echo "peer.sh: $*" >&2; exit 1; }

# The program that runs the peer: its own, unless VELLARI_PEER_PROGRAM names another.
program() { echo "${VELLARI_PEER_PROGRAM:-$1}"; }

case "$peer" in
  azurite|s3|apache|rclone|polkit) ;;
  *) die "usage: peer.sh start|stop|smoke|env azurite|s3|apache|rclone|polkit" ;;
esac

# Checks that a program is present; outside CI a missing one ends the start
# without a peer (exit 0, no env file).
need() {
  local what="$1" path="$2"
  if [ -x "$path" ] || command -v "$path" >/dev/null 2>&1; then return 0; fi
  do_stop
  if [ "${CI:-}" = "true" ]; then die "$peer: $what is missing ($path); run scripts/install-deps.sh --test"; fi
  echo "peer.sh: $peer not started: $what is missing ($path); run scripts/install-deps.sh --test"
  exit 0
}

# Starts a command detached from the caller (its own session, output to a
# log file, no inherited pipes, so CTest does not wait for it) and prints its pid.
spawn() {
  local log="$1"; shift
  setsid "$@" >"$log" 2>&1 </dev/null &
  echo $!
}

stop_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    # Waits for the process to go; a server that ignores TERM is killed.
    local n=0
    while kill -0 "$pid" 2>/dev/null; do
      n=$((n + 1))
      if [ "$n" -gt 100 ]; then kill -KILL "$pid" 2>/dev/null || true; break; fi
      sleep 0.1
    done
  done
}

do_stop() {
  if [ -f "$runfile" ]; then
    local pids="" tmp="" rules=""
    # shellcheck disable=SC1090
    . "$runfile"
    # shellcheck disable=SC2086
    stop_pids $pids
    if [ -n "$rules" ]; then
      rm -f "$rules"
      # The shared "no" goes with the last of the polkit peers.
      if ! compgen -G "$polkit_rules_dir/49-vellari-e2e-*.rules" >/dev/null; then rm -f "$polkit_deny"; fi
    fi
    if [ -n "$tmp" ] && [ -d "$tmp" ]; then rm -rf "$tmp"; fi
  fi
  rm -f "$envfile" "$runfile"
}

# Waits until the port accepts; on failure shows the server's log and stops it.
await_port() {
  local port="$1" pid="$2" log="$3"
  if ! tool wait-port "$port" "$pid"; then
    echo "---- $log" >&2; tail -n 30 "$log" >&2 || true
    do_stop
    die "$peer did not start"
  fi
}

htpasswd_line() {
  printf '%s:%s\n' "$1" "$(openssl passwd -apr1 -stdin <<<"$2")"
}

start_azurite() {
  local bin; bin="$(program "$here/node_modules/.bin/azurite-blob")"
  need azurite "$bin"
  local port account key
  port="$(tool free-port)"
  account="vellari$(tool random 4)"
  key="$(tool random 64 base64)"
  local pid
  pid="$(cd "$tmp" && AZURITE_ACCOUNTS="$account:$key" spawn "$tmp/azurite.log" "$bin" \
    --blobHost 127.0.0.1 --blobPort "$port" --inMemoryPersistence --disableTelemetry --skipApiVersionCheck)"
  echo "pids=\"$pid\"" >>"$runfile"
  await_port "$port" "$pid" "$tmp/azurite.log"
  cat >"$envfile.tmp" <<EOF
VELLARI_AZURITE_URL=http://127.0.0.1:$port
VELLARI_AZURITE_ENDPOINT=http://127.0.0.1:$port/$account
VELLARI_AZURITE_ACCOUNT=$account
VELLARI_AZURITE_KEY=$key
VELLARI_AZURITE_CONTAINER=vellari-test
EOF
  (set -a; . "$envfile.tmp"; tool azure-create-container) || { do_stop; rm -f "$envfile.tmp"; die "azurite: no container"; }
}

start_s3() {
  local bin; bin="$(program "$here/node_modules/.bin/s3rver")"
  need s3rver "$bin"
  local port proxy id secret bucket=vellari-test
  port="$(tool free-port)"
  id="AKVL$(tool random 8 | tr a-f A-F)"
  secret="$(tool random 30 base64 | tr '+/' 'AB')"
  mkdir -p "$tmp/data"
  local spid ppid
  spid="$(spawn "$tmp/s3rver.log" "$bin" -d "$tmp/data" -a 127.0.0.1 -p "$port" --silent \
    --no-vhost-buckets --configure-bucket "$bucket")"
  echo "pids=\"$spid\"" >>"$runfile"
  await_port "$port" "$spid" "$tmp/s3rver.log"
  proxy="$(tool free-port)"
  ppid="$(VELLARI_S3_ACCESS_KEY_ID="$id" VELLARI_S3_SECRET_ACCESS_KEY="$secret" \
    spawn "$tmp/proxy.log" node "$here/s3_sig_proxy.mjs" "$proxy" "$port")"
  echo "pids=\"$ppid $spid\"" >>"$runfile"
  await_port "$proxy" "$ppid" "$tmp/proxy.log"
  cat >"$envfile.tmp" <<EOF
VELLARI_S3_ENDPOINT=http://127.0.0.1:$proxy
VELLARI_S3_DIRECT_URL=http://127.0.0.1:$port
VELLARI_S3_BUCKET=$bucket
VELLARI_S3_REGION=us-east-1
VELLARI_S3_ACCESS_KEY_ID=$id
VELLARI_S3_SECRET_ACCESS_KEY=$secret
EOF
}

start_apache() {
  local bin mods=/usr/lib/apache2/modules
  bin="$(program /usr/sbin/apache2)"
  need apache2 "$bin"
  local port user=vellari password token
  port="$(tool free-port)"
  password="$(tool random 12)"
  token="$(tool random 24)"
  mkdir -p "$tmp/dav" "$tmp/lock" "$tmp/run" "$tmp/log"
  htpasswd_line "$user" "$password" >"$tmp/htpasswd"
  # Apache drops to www-data when started as root: it must be able to reach
  # and write the served tree and the lock database, and read the passwords.
  # The end-to-end tests' program, run as another user, reads the served tree
  # too: it and what Apache writes into it are readable by all.
  if [ "$(id -u)" = 0 ]; then
    chmod 0755 "$tmp" "$tmp/dav"
    chown www-data:www-data "$tmp/dav" "$tmp/lock" "$tmp/run"
    chgrp www-data "$tmp/htpasswd"
    chmod 0640 "$tmp/htpasswd"
  fi
  cat >"$tmp/httpd.conf" <<EOF
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $tmp/run/httpd.pid
DefaultRuntimeDir $tmp/run
Mutex file:$tmp/run default
ErrorLog $tmp/log/error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authn_file_module $mods/mod_authn_file.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule auth_basic_module $mods/mod_auth_basic.so
LoadModule alias_module $mods/mod_alias.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
LimitRequestBody 0
TraceEnable off
ServerTokens Prod
DavLockDB $tmp/lock/DavLock
<Directory />
  AllowOverride None
  Require all denied
</Directory>
Alias /dav $tmp/dav
<Directory $tmp/dav>
  Dav On
  Options None
  AuthType Basic
  AuthName "vellari test"
  AuthUserFile $tmp/htpasswd
  <RequireAny>
    Require valid-user
    Require expr "%{HTTP:Authorization} == 'Bearer $token'"
  </RequireAny>
</Directory>
EOF
  chmod 0600 "$tmp/httpd.conf"
  local pid
  pid="$(umask 022; spawn "$tmp/log/console.log" "$bin" -X -f "$tmp/httpd.conf")"
  echo "pids=\"$pid\"" >>"$runfile"
  await_port "$port" "$pid" "$tmp/log/error.log"
  cat >"$envfile.tmp" <<EOF
VELLARI_APACHE_DAV_URL=http://127.0.0.1:$port/dav/
VELLARI_APACHE_DAV_USER=$user
VELLARI_APACHE_DAV_PASSWORD=$password
VELLARI_APACHE_DAV_TOKEN=$token
VELLARI_APACHE_DAV_ROOT=$tmp/dav
EOF
}

start_rclone() {
  local bin; bin="$(program rclone)"
  need rclone "$bin"
  local port user=vellari password
  port="$(tool free-port)"
  password="$(tool random 12)"
  mkdir -p "$tmp/dav" "$tmp/cache"
  htpasswd_line "$user" "$password" >"$tmp/htpasswd"
  local pid
  pid="$(RCLONE_CONFIG="$tmp/rclone.conf" spawn "$tmp/rclone.log" "$bin" serve webdav "$tmp/dav" \
    --addr "127.0.0.1:$port" --baseurl /dav --htpasswd "$tmp/htpasswd" --cache-dir "$tmp/cache" -q)"
  echo "pids=\"$pid\"" >>"$runfile"
  await_port "$port" "$pid" "$tmp/rclone.log"
  cat >"$envfile.tmp" <<EOF
VELLARI_RCLONE_DAV_URL=http://127.0.0.1:$port/dav/
VELLARI_RCLONE_DAV_USER=$user
VELLARI_RCLONE_DAV_PASSWORD=$password
VELLARI_RCLONE_DAV_ROOT=$tmp/dav
EOF
}

# The polkit peer's names. Several peers may run at once (two checkouts'
# tests): each has a rule of its own that says yes while its allow file
# exists, and one shared rule after them says no.
polkit_user=vellari-e2e
polkit_rules_dir=/etc/polkit-1/rules.d
polkit_deny=$polkit_rules_dir/50-vellari-e2e-deny.rules
polkit_action=com.brightquarry.pembrik.authenticate-owner

# Waits (10 s at most) until the command after the first three arguments
# succeeds, while process $1 lives; else shows its log $2 and fails naming $3.
await_ready() {
  local pid="$1" log="$2" what="$3" n=0
  shift 3
  until "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    if [ "$n" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      cat "$log" >&2; do_stop; die "$peer: $what did not start"
    fi
    sleep 0.1
  done
}

start_polkit() {
  local bin; bin="$(program /usr/lib/polkit-1/polkitd)"
  need polkitd "$bin"
  need dbus-daemon dbus-daemon
  if [ "$(id -u)" != 0 ]; then
    do_stop
    if [ "${CI:-}" = "true" ]; then die "polkit: needs root (it installs a rule and creates a user)"; fi
    echo "peer.sh: polkit not started: needs root (it installs a rule and creates a user)"
    exit 0
  fi
  id "$polkit_user" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$polkit_user"
  # Every user reaches the bus and the allow file's folder.
  chmod 0755 "$tmp"
  install -m 0644 "$here/../../host/polkit/com.brightquarry.pembrik.policy" \
    "/usr/share/polkit-1/actions/$polkit_action.policy"
  cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  local bus="unix:path=$tmp/system_bus_socket" bpid ppid
  bpid="$(spawn "$tmp/bus.log" dbus-daemon --config-file="$tmp/bus.conf" --nofork)"
  echo "pids=\"$bpid\"" >>"$runfile"
  await_ready "$bpid" "$tmp/bus.log" "the system bus" test -S "$tmp/system_bus_socket"
  # polkit decides: yes for the test user while the allow file exists, no otherwise.
  local rules="$polkit_rules_dir/49-vellari-e2e-${tmp##*.}.rules"
  cat >"$rules" <<EOF
polkit.addRule(function (action, subject) {
  if (action.id != "$polkit_action" || subject.user != "$polkit_user") return polkit.Result.NOT_HANDLED;
  try {
    polkit.spawn(["/usr/bin/test", "-e", "$tmp/allow"]);
    return polkit.Result.YES;
  } catch (e) {
    return polkit.Result.NOT_HANDLED;
  }
});
EOF
  cat >"$polkit_deny" <<EOF
polkit.addRule(function (action, subject) {
  if (action.id == "$polkit_action" && subject.user == "$polkit_user") return polkit.Result.NO;
  return polkit.Result.NOT_HANDLED;
});
EOF
  chmod 0644 "$rules" "$polkit_deny"
  echo "rules=\"$rules\"" >>"$runfile"
  ppid="$(DBUS_SYSTEM_BUS_ADDRESS="$bus" spawn "$tmp/polkitd.log" "$bin" --no-debug)"
  echo "pids=\"$ppid $bpid\"" >>"$runfile"
  await_ready "$ppid" "$tmp/polkitd.log" polkitd env DBUS_SYSTEM_BUS_ADDRESS="$bus" dbus-send --system \
    --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner string:org.freedesktop.PolicyKit1
  cat >"$envfile.tmp" <<EOF
VELLARI_POLKIT_BUS=$bus
VELLARI_POLKIT_USER=$polkit_user
VELLARI_POLKIT_ALLOW=$tmp/allow
EOF
}

# polkit's own answer to the test user, asked without details as the app asks:
# no while the allow file is missing, yes while it exists.
smoke_polkit() {
  [ -f "$envfile" ] || { echo "peer.sh: polkit is not running"; exit 77; }
  set -a; . "$envfile"; set +a
  local ask='exec pkcheck --action-id com.brightquarry.pembrik.authenticate-owner --process $$'
  local as=(runuser -u "$VELLARI_POLKIT_USER" -- env DBUS_SYSTEM_BUS_ADDRESS="$VELLARI_POLKIT_BUS" sh -c "$ask")
  rm -f "$VELLARI_POLKIT_ALLOW"
  if "${as[@]}" >/dev/null 2>&1; then die "polkit: allowed without the allow file"; fi
  touch "$VELLARI_POLKIT_ALLOW"
  local rc=0
  "${as[@]}" || rc=$?
  rm -f "$VELLARI_POLKIT_ALLOW"
  [ "$rc" = 0 ] || die "polkit: refused with the allow file (pkcheck exit $rc)"
  echo "peer.sh: polkit answers no, then yes"
}

case "$cmd" in
  start)
    command -v node >/dev/null 2>&1 || need node node
    mkdir -p "$state"
    do_stop
    tmp="$(mktemp -d "${TMPDIR:-/tmp}/vellari-$peer.XXXXXX")"
    (umask 077; echo "tmp=\"$tmp\"" >"$runfile")
    umask 077
    "start_$peer"
    chmod 0600 "$envfile.tmp"
    mv "$envfile.tmp" "$envfile"
    echo "peer.sh: $peer started; environment in $envfile"
    ;;
  stop)
    do_stop
    echo "peer.sh: $peer stopped"
    ;;
  smoke)
    if [ "$peer" = polkit ]; then smoke_polkit; exit 0; fi
    if [ -f "$envfile" ]; then set -a; . "$envfile"; set +a; fi
    exec node "$here/peer_tool.mjs" smoke "$peer"
    ;;
  env)
    [ -f "$envfile" ] || die "$peer is not running (no $envfile)"
    cat "$envfile"
    ;;
  *) die "usage: peer.sh start|stop|smoke|env <peer>" ;;
esac
