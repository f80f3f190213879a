#!/usr/bin/env bash
# Sets up and builds, then shows the firewall manager at work inside the
# sandbox: its own network namespace and copy-on-write overlays of /etc,
# /usr/local/etc and /var/log, so the machine's own firewall and files are
# never touched. An origin node first (rules, edges with their nginx routes,
# peers, with packets sent to it from a second network namespace), then an
# edge node that follows its origin, then a distribution node.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

if [[ "${1:-}" != "--inside" ]]; then
  # Configured as the first suite of scripts/test.sh configures it, so that
  # running the tests after the demo builds nothing again.
  "$root/scripts/setup.sh" "$build" -DVORN_WERROR=ON
  exec "$root/tests/sandbox/run-in-sandbox.sh" "$0" --inside
fi

# What the node and its tools print on standard error goes into the one
# stream with the rest, so that it stays beside its step's other lines also
# when the demo's output goes to a file or a pipe.
exec 2>&1

host="$build/src/vorn-host"
step() { printf '\n==> %s\n' "$*"; }
note() { printf '    (%s)\n' "$*"; }
# vorn-host, whose exit status is shown (a failure, a refusal or a partial
# answer).
with_status() {
  local status=0
  "$host" "$@" || status=$?
  echo "(exit status $status)"
}
trap 'echo "demo: the last step failed" >&2' ERR

printf '%s\n' \
  "Each step below says what it shows. The lines of the node itself (partly in Portuguese)" \
  "are printed as its tools print them; the last line of each vorn-host run is its answer," \
  "one JSON value."

step "An origin node: its engine file, its set-configuration document and the engine's empty lists"
mkdir -p /usr/local/etc/qor /etc/vorn-net-firewall /usr/local/etc/vorn /var/log/vorn-net-firewall
cat > /usr/local/etc/qor/engine.yml <<'YML'
# streaming engine
name: demo-node
mode: origin
origin: 192.0.2.10
vod: 192.0.2.20
port: 1935
YML
cat > /etc/vorn-net-firewall/ipset.json <<'JSON'
{"list": [{"name": "public", "type": "hash:net", "values": [], "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}]}]}
JSON
echo '[]' > /usr/local/etc/qor/edges.json
echo '[]' > /usr/local/etc/qor/peers.json
cat /usr/local/etc/qor/engine.yml
cat /etc/vorn-net-firewall/ipset.json

step "vorn-host mode: the mode and origin address that the engine file gives"
"$host" mode

step "vorn-host rules load: the rule template, with the VOD and origin addresses put in their sets"
note "expected: ipset finds no set vod before the first load, and no user rules are saved yet"
"$host" rules load

step "vorn-host rules add: a user rule that opens 8080 to 198.51.100.0/24"
"$host" rules add '{"target": "ACCEPT", "protocol": "tcp", "iin": "", "src": "198.51.100.0/24", "srcport": "", "iout": "", "dst": "", "dstport": "8080"}'

step "vorn-host rules save: the rules and sets written to /usr/local/etc/vorn"
"$host" rules save

step "The filter table: loopback, replies and SSH accepted, the user rule, the rest dropped"
iptables -nvL --line-numbers

step "The address sets: the VOD and origin addresses"
ipset list

step "The set-configuration document after the load: the two addresses are in it too"
cat /etc/vorn-net-firewall/ipset.json; echo

for f in default.rules user.rules iptables.rules; do
  step "The saved rule file /usr/local/etc/vorn/$f"
  cat "/usr/local/etc/vorn/$f"
done

step "An nginx master that routes /edge/NAME/ to each edge's doctor page, and serves port 8443"
# The snippet directories are included where nginx allows them: upstreams at
# http level, locations inside the server on 127.0.0.1:8089. A second server
# stands in for the doctor page that the edge 127.0.0.2 serves on port 1701,
# a third for the service that the node offers its peers on port 8443.
mkdir -p /etc/nginx/doctor-upstreams /etc/nginx/doctor-locations
cat > /etc/nginx/nginx.conf <<'CONF'
worker_processes 1;
pid /run/nginx.pid;
error_log /var/log/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    include /etc/nginx/doctor-upstreams/*.conf;
    server {
        listen 127.0.0.1:8089;
        include /etc/nginx/doctor-locations/*.conf;
    }
    server {
        listen 127.0.0.2:1701;
        location = /wexla/doctor { return 200 "doctor page of the edge 127.0.0.2\n"; }
    }
    server {
        listen 8443;
        location / { return 200 "the node's peer service on port 8443\n"; }
    }
}
CONF
cat /etc/nginx/nginx.conf

# GET through nginx with bash alone: the status line and the body.
http_get() {
  exec 3<>/dev/tcp/127.0.0.1/8089
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  tr -d '\r' <&3 | sed -n '1p; /^$/,$p'
  exec 3<&-
}
# Waits (at most five seconds) until nginx runs one worker and answers PATH
# with a status that matches STATUS: after a reload, the old worker goes on
# answering with the old configuration for a moment beside the new one.
wait_for_route() {
  local path=$1 status=$2 tries=50
  until [ "$(pgrep -c -P "$(cat /run/nginx.pid 2>/dev/null || echo 0)")" = 1 ] &&
    http_get "$path" 2>/dev/null | head -1 | grep -q "^HTTP/1.1 $status "; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || break
    sleep 0.1
  done
}

nginx
trap 'nginx -s stop 2>/dev/null || true' EXIT
wait_for_route / '[0-9]*'

step "vorn-host edges add: the edge sp01 on 127.0.0.2, its port 8080 opened to the set edges"
"$host" edges add '{"host": "127.0.0.2", "port": "8080", "name": "sp01", "label": "demo edge"}'

step "vorn-host edges list: the edge, with the id the node gave it"
"$host" edges list

step "The edge list file, the nginx snippets, the set edges and its port rule"
cat /usr/local/etc/qor/edges.json; echo
cat /etc/nginx/doctor-upstreams/upstream-127.0.0.2.conf /etc/nginx/doctor-locations/sp01.conf
ipset list edges
iptables -S INPUT | grep -- '--match-set edges'

step "GET /edge/sp01/ through nginx: the edge's doctor page answers"
wait_for_route /edge/sp01/ 200
http_get /edge/sp01/

step "vorn-host edges add with a name that would escape its nginx block: refused with exit 2 (422), nothing stored"
with_status edges add '{"host": "127.0.0.3", "port": "8080", "name": "x; return 200"}'

step "vorn-host edges delete: the record, the route and the address go; the port rule stays"
id=$("$host" edges list | sed -n 's/.*"id": "\([0-9a-f]\{8\}\)".*/\1/p' | head -1)
"$host" edges delete "$id"

step "GET /edge/sp01/ after the deletion: nginx no longer routes it"
wait_for_route /edge/sp01/ 404
http_get /edge/sp01/

step "vorn-host doctor rebuild: every listed edge's routes written again (none is left), one reload"
"$host" doctor rebuild

step "vorn-host peers add: two peers on port 8443 and one on 9443, each admitted to the set peers"
note "expected: peer-c's IPv6 address is skipped, the node manages IPv4 only"
"$host" peers add '{"oid": "11", "name": "peer-a", "ips": ["203.0.113.21", "203.0.113.22"], "host": "peer-a.example", "port": "8443"}'
"$host" peers add '{"oid": "12", "name": "peer-b", "ips": ["203.0.113.0/28"], "host": "peer-b.example", "port": "8443", "networkProtocol": "both"}'
"$host" peers add '{"oid": "13", "name": "peer-c", "ips": ["203.0.113.40", "2001:db8::40"], "host": "peer-c.example", "port": "09443"}'

step "vorn-host peers add with a port that is no port: it fails with exit 1, nothing stored"
with_status peers add '{"oid": "14", "ips": ["203.0.113.50"], "host": "peer-d.example", "port": "70000"}'

step "The peer list file (one line), then vorn-host peers list and peers one: three peers"
cat /usr/local/etc/qor/peers.json; echo
"$host" peers list
token=$(sed -n 's/.*"host": "peer-a.example", "port": 8443, "peering": "WAITING_PEER", "token": "\([A-Za-z0-9]\{40\}\)".*/\1/p' /usr/local/etc/qor/peers.json)
"$host" peers one "$token"

step "The set peers and the filter table: one ACCEPT rule per peer port"
ipset list peers
iptables -nvL INPUT --line-numbers

step "A second network namespace, 'outside', linked to the node by a veth pair"
# Packets on the loopback device are accepted whatever their source, so the
# connections come from outside, through a device of their own. The node is
# 192.0.2.1; outside holds peer-a's address 203.0.113.21 and 203.0.113.99,
# which no list holds, and sends from either.
ip netns add outside
ip link add vorn-node type veth peer name vorn-outside
ip link set vorn-outside netns outside
ip addr add 192.0.2.1/32 dev vorn-node
ip link set vorn-node up
ip route add 203.0.113.0/24 dev vorn-node
ip -n outside addr add 203.0.113.21/32 dev vorn-outside
ip -n outside addr add 203.0.113.99/32 dev vorn-outside
ip -n outside link set vorn-outside up
ip -n outside link set lo up
ip -n outside route add 192.0.2.1/32 dev vorn-outside src 203.0.113.21
ip -br addr show dev vorn-node
ip -n outside -br addr show dev vorn-outside

# A GET of port 8443 on the node from SOURCE in the namespace outside; then
# the filter's counts so far of the packets that its INPUT policy dropped and
# of those that the rule of the peers on 8443 accepted.
connect_from() {
  local source=$1 answer
  ip -n outside route replace 192.0.2.1/32 dev vorn-outside src "$source"
  if answer=$(ip netns exec outside timeout 3 bash -c '
        exec 3<>/dev/tcp/192.0.2.1/8443 || exit 1
        printf "GET / HTTP/1.0\r\nHost: node\r\n\r\n" >&3
        tr -d "\r" <&3 | tail -n 1' 2>/dev/null); then
    echo "from $source: connected, the node answered: $answer"
  else
    echo "from $source: no connection within 3 seconds: the node dropped the packets"
  fi
  iptables -nvxL INPUT | awk '/^Chain INPUT/ { dropped = $5 } /match-set peers src tcp dpt:8443/ { accepted = $1 }
    END { printf "    counted so far: %s packets dropped by the INPUT policy, %s accepted by the peers rule of 8443\n", dropped, accepted }'
}

step "Packets to port 8443: from peer-a's address accepted, from an address no list holds dropped"
connect_from 203.0.113.21
connect_from 203.0.113.99

step "vorn-host peers delete (peer-a): its addresses leave the set, the port rule stays"
"$host" peers delete '{"token": "'"$token"'"}'
ipset list peers
iptables -S INPUT | grep -- '--match-set peers'

step "Packets to port 8443 after the deletion: from either address dropped"
connect_from 203.0.113.21
connect_from 203.0.113.99

step "vorn-host sets create and sets append: a set and a member, through the rule-set controller"
"$host" sets create '{"name": "operators", "typevar": "hash:net"}'
"$host" sets append '{"name": "operators", "ip": "198.51.100.99"}'
ipset list operators

step "An edge node following its origin: the engine file names 127.0.0.1, the local list a stale edge"
sed -i 's/^mode: origin$/mode: edge/; s/^origin: .*$/origin: 127.0.0.1/' /usr/local/etc/qor/engine.yml
cat /usr/local/etc/qor/engine.yml
cat > /usr/local/etc/qor/edges.json <<'JSON'
[{"id": "0a1b2c3d", "group": null, "description": null, "label": null, "host": "198.51.100.7", "port": 8080, "name": "stale"}]
JSON
cat /usr/local/etc/qor/edges.json
cat > /run/origin-edges.json <<'JSON'
[{"id": "1", "group": "sp", "description": null, "label": null, "host": "198.51.100.21", "port": 8080, "name": "edge-a"},
 {"id": "2", "group": "rj", "description": null, "label": null, "host": "198.51.100.22", "port": "8081", "name": "edge-b"},
 {"id": "3", "group": "rj", "description": null, "label": null, "host": "edge-c.example", "port": 8081, "name": "edge-c"}]
JSON
"$build/tests/origin_standin" /run/origin-edges.json &
standin=$!
# The stand-in origin answers on 127.0.0.1:9099 once it listens.
for _ in $(seq 50); do
  if (exec 3<>/dev/tcp/127.0.0.1/9099) 2>/dev/null; then break; fi
  sleep 0.1
done

step "vorn-host follow once: one pass of the follower replaces the local edge list by the origin's"
note "expected: edge-c is not an IPv4 address, so it is left out; the set edges is empty before it is filled"
"$host" follow once

step "The edge list after the pass: the origin's two edges, each with an id of this node"
cat /usr/local/etc/qor/edges.json; echo

step "The set edges: their addresses"
ipset list edges
kill "$standin"
wait "$standin" || true

step "Before the distribution node: the filter and the sets of the two nodes above taken away"
# The kernel state of a machine where no node ran yet: no rule, every policy
# ACCEPT, no set, so that what follows shows the distribution node's own.
iptables -F
iptables -X
for chain in INPUT FORWARD OUTPUT; do iptables -P "$chain" ACCEPT; done
ipset destroy
echo "sets left: $(ipset list -n | wc -l)"

step "A distribution node: its engine file, its distribution document, its save script, its edge and its peer"
cat > /usr/local/etc/qor/engine.yml <<'YML'
# streaming engine
name: demo-distribution
mode: distribution
origin: 192.0.2.10
port: 1935
YML
cat > /etc/vorn-net-firewall/ipset-distribution.json <<'JSON'
{"list": [
  {"name": "public", "type": "hash:net", "values": [], "ssh": [{"dstport": 80, "target": "ACCEPT", "protocol": "tcp"}]},
  {"name": "origins", "type": "hash:net", "values": ["192.0.2.10", "192.0.2.11"],
   "ssh": [{"dstport": 22, "target": "ACCEPT", "protocol": "tcp"}, {"dstport": "1935", "target": "ACCEPT", "protocol": "tcp"}]},
  {"name": "monitors", "type": "hash:net", "values": ["198.51.100.0/28"], "ssh": [{"dstport": "abc", "target": "ACCEPT", "protocol": "tcp"}]},
  {"name": "trusted", "type": "list:set", "values": ["origins", "monitors"], "ssh": [{"target": "ACCEPT", "protocol": "udp"}]}
]}
JSON
mkdir -p /etc/vorn-net-firewall/scripts
cat > /etc/vorn-net-firewall/scripts/iptables-save.sh <<'SH'
# the node's save script
iptables-save > /usr/local/etc/vorn/distribution.rules
ipset save > /usr/local/etc/vorn/distribution.sets
echo "rules and sets saved"
SH
cat > /usr/local/etc/qor/edges.json <<'JSON'
[{"id": "5e6f7a8b", "group": "sp", "description": null, "label": null, "host": "198.51.100.31", "port": 8080, "name": "dist-edge"}]
JSON
cat > /usr/local/etc/qor/peers.json <<'JSON'
[{"oid": 1, "name": "peer-a", "ips": ["203.0.113.30"], "host": "203.0.113.30", "port": 8443, "peering": "WAITING_PEER", "token": "k3Xq9ZbT2mLw8RvN4sYc7HdJ1fGp6AeU0oKiQzVx", "network_protocol": "v4only"}]
JSON
cat /usr/local/etc/qor/engine.yml
cat /etc/vorn-net-firewall/ipset-distribution.json
cat /usr/local/etc/qor/edges.json
cat /usr/local/etc/qor/peers.json

step "vorn-host rules reset: the distribution reset rebuilds the filter and puts the edge and the peer back; it fails with exit 1"
note "expected: iptables refuses the port \"abc\" and the rest is built; the sets vod, edges and origin-peers do not exist yet when the reset empties them"
with_status rules reset

step "vorn-host peers central: the central service's client addresses replace the set central-peers; partial, exit 1"
note "expected: the IPv6 address in the list is not added"
with_status peers central '["203.0.113.7", "203.0.113.8", "2001:db8::7"]'

step "vorn-host rules save: on a distribution node, the node's save script runs"
"$host" rules save

step "The distribution node's filter table"
iptables -nvL --line-numbers

step "The distribution node's address sets"
ipset list
