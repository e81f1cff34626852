#!/usr/bin/env bash
# First process of a lab host (pid 1 of its own process space, in its own network, mount and UTS
# namespaces): gives the host its own /etc, /var, /home and /root (overlays on the machine's),
# its own /run and /tmp, provisions it by role, then becomes the role's server (sshd for most).
#   host-init.sh NAME ROLE STATE_DIR LAB_SOURCE_DIR
set -euo pipefail
name=$1 role=$2 state=$3 here=$4
hd=$state/hosts/$name

hostname "$name"

for d in etc var home root; do
  mkdir -p "$hd/upper/$d" "$hd/work/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$hd/upper/$d,workdir=$hd/work/$d" "/$d"
done

# Address of the first host of a role, from the lab's host table.
host_addr() {
  grep -v '^[[:space:]]*#' "$here/hosts.tsv" | awk -v r="$1" '$2 == r { split($3, a, "="); print a[2]; exit }'
}

# Address of a host by name: its first interface, or its interface on network NET.
addr_of() { # addr_of NAME [NET]
  grep -v '^[[:space:]]*#' "$here/hosts.tsv" | awk -v h="$1" -v n="${2:-}" '
    $1 == h { for (i = 3; i <= NF; i++) { split($i, a, "="); if (n == "" || a[1] == n) { print a[2]; exit } } }'
}

# The gateways of the lab's controller host: host, name, key kind, route profile.
gateways() { grep -v '^[[:space:]]*#' "$here/gateways.tsv" | awk 'NF'; }

# Name of the first host of a role.
host_of() { grep -v '^[[:space:]]*#' "$here/hosts.tsv" | awk -v r="$1" '$2 == r { print $1; exit }'; }

add_ubuntu() {
  useradd -m -s /bin/bash ubuntu
  printf 'ubuntu:%s\n' "$(cat "$state/password")" | chpasswd
  printf 'ubuntu ALL=(ALL) NOPASSWD:ALL\n' >/etc/sudoers.d/90-lab-ubuntu
  chmod 440 /etc/sudoers.d/90-lab-ubuntu
  install -d -m 700 -o ubuntu -g ubuntu /home/ubuntu/.ssh
  install -m 600 -o ubuntu -g ubuntu "$state/keys/id_ubuntu.pub" /home/ubuntu/.ssh/authorized_keys
}

authorize() { # authorize PUBKEY_FILE: one more key allowed to log in as ubuntu
  cat "$1" >>/home/ubuntu/.ssh/authorized_keys
}

base_files() {
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$name" >/etc/hosts
  printf '%s\n' "$name" >/etc/hostname
  # The search path of cloud images, with the sbin folders (ifconfig, iptables): in
  # /etc/environment for sudo and local logins, and set by sshd for SSH sessions.
  local path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  printf 'PATH="%s"\n' "$path" >/etc/environment
  install -m 600 "$hd/ssh_host_ed25519_key" /etc/ssh/lab_host_ed25519_key
  # No PAM: its stack here only loads modules for services a lab host lacks (systemd, SELinux)
  # and runs the message-of-the-day scripts at every login; sshd checks keys and passwords
  # itself. Without PAM a session's PATH comes from SetEnv.
  cat >/etc/ssh/sshd_config.lab <<EOF
Port 22
HostKey /etc/ssh/lab_host_ed25519_key
PidFile /run/sshd.pid
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
SetEnv PATH=$path
MaxStartups 100:30:200
MaxSessions 100
UseDNS no
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
}

openvpn_key() {
  install -d -m 755 /etc/openvpn
  install -m 600 "$state/keys/openvpn.key" /etc/openvpn/lab.key
}

# --- roles -----------------------------------------------------------------------------------
# A public test host: its ubuntu has the hop key (authorised on private hosts) and an OpenVPN
# client configuration for the lab's VPN server.
role_public() {
  base_files; add_ubuntu
  install -m 600 -o ubuntu -g ubuntu "$state/keys/id_hop" /home/ubuntu/.ssh/id_ed25519
  install -m 644 -o ubuntu -g ubuntu "$state/keys/id_hop.pub" /home/ubuntu/.ssh/id_ed25519.pub
  openvpn_key
  cat >/etc/openvpn/lab-client.conf <<EOF
dev tun0
remote $(host_addr vpnserver)
ifconfig 10.8.0.2 10.8.0.1
secret /etc/openvpn/lab.key
cipher AES-256-CBC
auth SHA256
EOF
}

# A private host: reachable only through a public host, whose key it authorises.
role_private() {
  base_files; add_ubuntu
  authorize "$state/keys/id_hop.pub"
}

# A further test host (ping and nping target).
role_peer() {
  base_files; add_ubuntu
}

# The OpenVPN server end of a point-to-point tunnel (static key), started at boot.
role_vpnserver() {
  base_files; add_ubuntu; openvpn_key
  after_run() {
    openvpn --dev tun0 --ifconfig 10.8.0.1 10.8.0.2 --secret /etc/openvpn/lab.key \
      --cipher AES-256-CBC --auth SHA256 --daemon --log /var/log/openvpn-server.log
  }
}

# The folder that the controller host and its gateways share (see lab.sh make_share).
share_access() {
  mkdir -p /var/lib/nubera-access
  mount --bind "$state/nubera-access" /var/lib/nubera-access
}

# Small log files, readable by the login user as on the real hosts.
put_logs() { # put_logs FILE...
  local f
  for f in "$@"; do
    install -d -m 755 "$(dirname "$f")"
    printf '%s %s lab: %s\n' "$(date -u '+%b %d %H:%M:%S')" "$name" "$(basename "$f")" >"$f"
    chmod 644 "$f"
  done
}

# The controller host: the CLI stand-in, one key per gateway of gateways.tsv in /var/nubera
# (named after the gateway, ".pem" or ".key"), the gateways' inventory files and its logs.
role_controller() {
  base_files; add_ubuntu; share_access
  install -d -m 755 /etc/nubera /var/nubera /etc/localgateway
  install -m 755 "$here/nubera_cli" /etc/nubera/nubera_cli
  local host gw key profile addr
  while read -r host gw key profile; do
    addr=$(addr_of "$host")
    ssh-keygen -q -t ed25519 -N '' -C "$gw" -f "/var/nubera/$gw.$key"
    rm -f "/var/nubera/$gw.$key.pub"
    cat >"/etc/localgateway/$gw-vpc_name_region.txt" <<EOF
{
  "gw_name": "$gw",
  "vpc_id": "vpc-lab",
  "public_ip": "$addr",
  "private_ip": "$addr"
}
EOF
  done < <(gateways)
  printf 'not a gateway inventory file\n' >/etc/localgateway/notes.txt
  put_logs /var/log/nubera/cloudxd.log /var/log/nubera/api.log.1 /var/log/nubera/version.txt \
    /var/log/syslog /var/log/syslog.1
}

# A gateway of the controller: the controller's key for it is authorised only while the CLI has
# switched it on; tunnels (veth pairs tun-<x>-0), routes, rules and tables of its profile;
# "ip" and the session recorder in its own /usr/local/sbin; its logs.
role_gateway() {
  base_files; add_ubuntu; share_access
  local gw key profile eth1
  read -r gw key profile < <(gateways | awk -v h="$name" '$1 == h { print $2, $3, $4 }') || true
  [[ -n ${gw:-} ]] || { echo "gateway $name is missing from gateways.tsv" >&2; exit 1; }
  printf 'AuthorizedKeysFile .ssh/authorized_keys /var/lib/nubera-access/keys/%s\n' "$gw" >>/etc/ssh/sshd_config.lab
  mkdir -p "$hd/upper/usr-local-sbin" "$hd/work/usr-local-sbin"
  mount -t overlay overlay \
    -o "lowerdir=/usr/local/sbin,upperdir=$hd/upper/usr-local-sbin,workdir=$hd/work/usr-local-sbin" /usr/local/sbin
  install -m 755 "$here/gateway-ip" /usr/local/sbin/ip
  install -m 755 "$here/nubera-gw-session" /usr/local/sbin/nubera-gw-session
  install -d -m 755 /etc/iproute2/rt_tables.d
  printf '200\texclude_gateway\n201\tconn1_rtb\n202\tconn2_rtb\n' >/etc/iproute2/rt_tables.d/lab-gateway.conf
  eth1=$(addr_of "$name" gwnet)
  cat "$here/gateway-routes/common.ip" "$here/gateway-routes/$profile.ip" |
    sed -e "s/@SRC@/$(addr_of "$name")/g" -e "s/@CTL@/$(host_addr controller)/g" -e "s/@ETH1_VIA@/${eth1%.*}.1/g" |
    /usr/bin/ip -batch -
  put_logs /var/log/nubera/gateway.log /var/log/nubera/tunnel.log /var/log/syslog
}

# A NAT host: forwards for the private hosts behind it and masquerades what leaves on eth0, so
# that the far end sees the NAT host's own address as the source.
role_nat() {
  base_files; add_ubuntu
  sysctl -q -w net.ipv4.ip_forward=1
  iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE
}

# A private host behind the NAT host: reached through a public host (whose key it authorises);
# its default route points at the NAT host.
role_natted() {
  role_private
  ip route add default via "$(addr_of "$(host_of nat)" back)"
}

# The internet gateway of the capture target: its lab address is the target's public address.
# Traffic to it goes on to the target's private address (DNAT); the target's own traffic leaves
# with the public address (SNAT).
role_igw() {
  base_files; add_ubuntu
  local public private
  public=$(addr_of "$name" lab); private=$(addr_of "$(host_of target)")
  sysctl -q -w net.ipv4.ip_forward=1
  iptables -t nat -A PREROUTING -d "$public" -j DNAT --to-destination "$private"
  iptables -t nat -A POSTROUTING -s "$private" -o eth0 -j SNAT --to-source "$public"
}

# A capture target: a test instance whose default route is its internet gateway.
role_target() {
  base_files; add_ubuntu
  ip route add default via "$(addr_of "$(host_of igw)" inner)"
}

# Port 22 answers, but not with SSH.
role_junk() {
  server=(perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalPort => 22, Listen => 16, ReuseAddr => 1) or die "$!";
    while (my $c = $s->accept) { print $c "HTTP/1.0 400 Bad Request\r\n\r\n"; close $c; }')
}

# Nothing listens: connections are refused.
role_closed() {
  server=(sleep infinity)
}

# -r: no re-execution of sshd for every connection, which halves the connect time here.
server=(/usr/sbin/sshd -D -e -r -f /etc/ssh/sshd_config.lab)
after_run() { :; }
"role_$role"

# From here on the host sees only its own /run and /tmp (the lab's state folder is hidden).
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /run/sshd
after_run
exec "${server[@]}"
