#!/usr/bin/env bash
# The network-namespace lab: one bridge per network of networks.tsv and one host per line of
# hosts.tsv, each host with its own network, mount, UTS and process namespaces and its own sshd.
#
#   lab.sh start    bring every host up (hosts already up are left as they are)
#   lab.sh stop     end every host and remove namespaces, bridges and the state folder
#   lab.sh status   list the hosts and whether they run
#
# Settings (environment):
#   VTK_LAB_DIR       state folder (default /run/vtk-lab); keys, password, per-host overlays and
#                     the env file lab.env that the tests read
#   VTK_LAB_PASSWORD  password of "ubuntu" on every host (default: generated once per lab)
#
# Nothing is put into the machine's own namespace apart from the bridges and the lab address on
# the "lab" bridge: no route off the machine, no forwarding, no NAT, no iptables rules.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state=${VTK_LAB_DIR:-/run/vtk-lab}
ns_prefix=vtk-
# A lab address where no host answers (connect attempts find nobody).
absent_addr=10.199.0.99

log() { echo "lab: $*" >&2; }

# Table lines without comments and blank lines.
table() { grep -v '^[[:space:]]*#' "$1" | grep -v '^[[:space:]]*$' || true; }

need_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "lab: not running as root: the lab needs root for network namespaces; lab tests will be skipped" >&2
    exit 0
  fi
}

bridge_of() { # bridge_of NET
  table "$here/networks.tsv" | awk -v n="$1" '$1 == n { print $2 }'
}

host_running() { # host_running NAME: its netns exists and its init process lives
  local name=$1 pidf="$state/hosts/$1/init.pid"
  ip netns list | awk '{print $1}' | grep -qx "$ns_prefix$name" || return 1
  [[ -s $pidf ]] && kill -0 "$(cat "$pidf")" 2>/dev/null
}

stop_host() { # stop_host NAME: kill every process of its namespace, then the namespace
  local ns=$ns_prefix$1 pids pidf="$state/hosts/$1/init.pid"
  if [[ -s $pidf ]]; then kill -9 "$(cat "$pidf")" 2>/dev/null || true; fi
  if ip netns list | awk '{print $1}' | grep -qx "$ns"; then
    for _ in $(seq 1 50); do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      [[ -z $pids ]] && break
      kill -9 $pids 2>/dev/null || true
      sleep 0.05
    done
    ip netns del "$ns" 2>/dev/null || true
  fi
  rm -rf "$state/hosts/$1/upper" "$state/hosts/$1/work"
}

make_keys() {
  mkdir -p "$state/keys"
  chmod 700 "$state" "$state/keys"
  local k
  # ubuntu: the key the tests log in with; other: a key no host authorises; hop: the public
  # hosts' own key, authorised on the private hosts.
  for k in ubuntu other hop; do
    [[ -s $state/keys/id_$k ]] || ssh-keygen -q -t ed25519 -N '' -C "lab-$k" -f "$state/keys/id_$k"
  done
  [[ -s $state/keys/openvpn.key ]] || openvpn --genkey secret "$state/keys/openvpn.key" 2>/dev/null
  if [[ ! -s $state/password ]]; then
    local pw=${VTK_LAB_PASSWORD:-}
    [[ -n $pw ]] || pw=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    (umask 077 && printf '%s\n' "$pw" >"$state/password")
  fi
  chmod 600 "$state/password"
}

make_bridges() {
  local net bridge addr
  while read -r net bridge addr; do
    if ! ip link show "$bridge" >/dev/null 2>&1; then
      ip link add "$bridge" type bridge
    fi
    ip link set "$bridge" up
    if [[ $addr != - ]] && ! ip -4 addr show dev "$bridge" | grep -q " ${addr} "; then
      ip addr add "$addr" dev "$bridge"
    fi
  done < <(table "$here/networks.tsv")
}

start_host() { # start_host NAME ROLE IFACES...
  local name=$1 role=$2; shift 2
  local ns=$ns_prefix$name hd=$state/hosts/$name i=0 iface net addr bridge outer
  # Interface names hold at most 15 characters: "vtk-" + name + "-N".
  [[ $name =~ ^[a-z][a-z0-9]{0,8}$ ]] || { log "host name '$name' must be 1-9 of a-z0-9"; return 1; }
  stop_host "$name"
  mkdir -p "$hd"
  [[ -s $hd/ssh_host_ed25519_key ]] || ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$hd/ssh_host_ed25519_key"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  for iface in "$@"; do
    net=${iface%%=*}; addr=${iface#*=}
    bridge=$(bridge_of "$net")
    [[ -n $bridge ]] || { log "host $name: unknown network $net"; return 1; }
    outer="vtk-$name-$i"
    ip link del "$outer" 2>/dev/null || true
    ip link add "$outer" type veth peer name "eth$i" netns "$ns"
    ip link set "$outer" master "$bridge" up
    ip -n "$ns" addr add "$addr/24" dev "eth$i"
    ip -n "$ns" link set "eth$i" up
    i=$((i + 1))
  done
  # The host's first process is its init (host-init.sh), pid 1 of its own process space; it
  # builds the host's file system view, provisions it and becomes sshd.
  setsid ip netns exec "$ns" unshare --uts --mount --pid --fork --mount-proc --propagation private \
    bash "$here/host-init.sh" "$name" "$role" "$state" "$here" </dev/null >"$hd/init.log" 2>&1 9>&- &
  echo $! >"$hd/init.pid"
}

wait_ready() { # wait_ready NAME ROLE ADDR: sshd accepts connections (within 10 s)
  local name=$1 role=$2 addr=$3
  [[ $role == closed ]] && return 0
  for _ in $(seq 1 200); do
    if ip netns exec "$ns_prefix$name" bash -c "exec 3<>/dev/tcp/$addr/22" 2>/dev/null; then
      return 0
    fi
    host_running "$name" || break
    sleep 0.05
  done
  log "host $name did not come up; its log:"; cat "$state/hosts/$name/init.log" >&2 || true
  return 1
}

# The folder that the controller host and its gateways share outside their overlays (mounted at
# /var/lib/nubera-access): keys/ holds the gateway keys that the controller's CLI switches on,
# journal/calls records the CLI's calls and the gateways' sessions.
make_share() {
  install -d -m 755 "$state/nubera-access" "$state/nubera-access/keys"
  install -d -m 1777 "$state/nubera-access/journal"
  if [[ ! -e $state/nubera-access/journal/calls ]]; then
    : >"$state/nubera-access/journal/calls"
    chmod 666 "$state/nubera-access/journal/calls"
  fi
}

write_env() {
  local f=$state/lab.env.tmp name role ifaces iface net addr first
  {
    echo "LAB_DIR=$state"
    echo "LAB_KEY=$state/keys/id_ubuntu"
    echo "LAB_OTHER_KEY=$state/keys/id_other"
    echo "LAB_PASSWORD_FILE=$state/password"
    echo "LAB_ABSENT_ADDR=$absent_addr"
    while read -r name role ifaces; do
      first=1
      for iface in $ifaces; do
        net=${iface%%=*}; addr=${iface#*=}
        if [[ $first == 1 ]]; then echo "LAB_HOST_${name}=$addr"; first=0; fi
        echo "LAB_HOST_${name}_${net}=$addr"
      done
      echo "LAB_ROLE_${name}=$role"
    done < <(table "$here/hosts.tsv")
  } >"$f"
  mv "$f" "$state/lab.env"
}

cmd_start() {
  need_root
  mkdir -p "$state/hosts"
  exec 9>"$state/.lock"
  flock 9
  make_keys
  make_share
  make_bridges
  local name role ifaces known=" " started=()
  while read -r name role ifaces; do
    known+="$name "
    if host_running "$name"; then continue; fi
    # shellcheck disable=SC2086
    start_host "$name" "$role" $ifaces
    started+=("$name")
  done < <(table "$here/hosts.tsv")
  # Hosts of an older table that is no longer listed.
  local ns
  for ns in $(ip netns list | awk '{print $1}' | grep "^$ns_prefix" || true); do
    [[ $known == *" ${ns#"$ns_prefix"} "* ]] || { stop_host "${ns#"$ns_prefix"}"; rm -rf "$state/hosts/${ns#"$ns_prefix"}"; }
  done
  while read -r name role ifaces; do
    local addr=${ifaces%% *}; addr=${addr#*=}
    wait_ready "$name" "$role" "$addr"
  done < <(table "$here/hosts.tsv")
  write_env
  log "up (${#started[@]} started): state in $state"
}

cmd_stop() {
  need_root
  local ns name net bridge addr
  rm -f "$state/lab.env"
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$ns_prefix" || true); do
    stop_host "${ns#"$ns_prefix"}"
  done
  if [[ -d $state/hosts ]]; then
    for name in "$state"/hosts/*; do
      [[ -d $name ]] && stop_host "$(basename "$name")"
    done
  fi
  while read -r net bridge addr; do
    ip link del "$bridge" 2>/dev/null || true
  done < <(table "$here/networks.tsv")
  # Root-side veth ends vanish with their namespaces; remove any that a failed start left.
  for name in $(ip -o link show 2>/dev/null | awk -F': ' '{print $2}' | sed 's/@.*//' | grep '^vtk-' || true); do
    ip link del "$name" 2>/dev/null || true
  done
  rm -rf "$state"
  log "down"
}

cmd_status() {
  local name role ifaces
  while read -r name role ifaces; do
    if host_running "$name"; then echo "$name $role up $ifaces"; else echo "$name $role down $ifaces"; fi
  done < <(table "$here/hosts.tsv")
}

case ${1:-} in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
