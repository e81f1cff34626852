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
  # The search path of cloud images, with the sbin folders (ifconfig, iptables).
  printf 'PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n' >/etc/environment
  install -m 600 "$hd/ssh_host_ed25519_key" /etc/ssh/lab_host_ed25519_key
  cat >/etc/ssh/sshd_config.lab <<'EOF'
Port 22
HostKey /etc/ssh/lab_host_ed25519_key
PidFile /run/sshd.pid
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM yes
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
