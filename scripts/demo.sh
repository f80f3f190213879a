#!/usr/bin/env bash
# Sets up and builds, then shows the firewall manager at work on an "origin"
# node inside the sandbox: its own network namespace and copy-on-write
# overlays of /etc, /usr/local/etc and /var/log, so the machine's own
# firewall and files are never touched.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

if [[ "${1:-}" != "--inside" ]]; then
  "$root/scripts/setup.sh" "$build"
  exec "$root/tests/sandbox/run-in-sandbox.sh" "$0" --inside
fi

host="$build/src/vorn-host"
step() { printf '\n==> %s\n' "$*"; }

step "An origin node: its engine file and its set-configuration document"
mkdir -p /usr/local/etc/qor /etc/vorn-net-firewall /usr/local/etc/vorn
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
cat /usr/local/etc/qor/engine.yml
cat /etc/vorn-net-firewall/ipset.json

step "vorn-host mode"
"$host" mode

step "vorn-host rules load"
"$host" rules load

step "vorn-host rules add (a user rule opening 8080 to 198.51.100.0/24)"
"$host" rules add '{"target": "ACCEPT", "protocol": "tcp", "iin": "", "src": "198.51.100.0/24", "srcport": "", "iout": "", "dst": "", "dstport": "8080"}'

step "vorn-host rules save"
"$host" rules save

step "The filter table (iptables -nvL)"
iptables -nvL --line-numbers

step "The address sets"
ipset list

step "The set-configuration document after the load"
cat /etc/vorn-net-firewall/ipset.json; echo

for f in default.rules user.rules iptables.rules; do
  step "/usr/local/etc/vorn/$f"
  cat "/usr/local/etc/vorn/$f"
done

step "Edges: an nginx master that routes /edge/NAME/ to each edge's doctor page"
# The snippet directories are included where nginx allows them: upstreams at
# http level, locations inside the server on 127.0.0.1:8089. A second server
# stands in for the doctor page that the edge 127.0.0.2 serves on port 1701.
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
}
CONF
cat /etc/nginx/nginx.conf
nginx
trap 'nginx -s stop 2>/dev/null || true' EXIT

# GET through nginx with bash alone: the status line and the body.
http_get() {
  exec 3<>/dev/tcp/127.0.0.1/8089
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  tr -d '\r' <&3 | sed -n '1p; /^$/,$p'
  exec 3<&-
}

step "vorn-host edges add (the edge sp01 on 127.0.0.2, its port 8080 opened to the edges set)"
"$host" edges add '{"host": "127.0.0.2", "port": "8080", "name": "sp01", "label": "demo edge"}'

step "vorn-host edges list"
"$host" edges list

step "The edge list file, the nginx snippets, the edges set and its port rule"
cat /usr/local/etc/qor/edges.json; echo
cat /etc/nginx/doctor-upstreams/upstream-127.0.0.2.conf /etc/nginx/doctor-locations/sp01.conf
ipset list edges
iptables -S INPUT | grep -- '--match-set edges'

step "GET /edge/sp01/ through nginx: the edge's doctor page answers"
sleep 1
http_get /edge/sp01/

step "vorn-host edges add with a name that would escape its nginx block: refused, nothing stored"
"$host" edges add '{"host": "127.0.0.3", "port": "8080", "name": "x; return 200"}' || echo "(exit status $?)"

step "vorn-host edges delete"
id=$("$host" edges list 2>/dev/null | sed -n 's/.*"id": "\([0-9a-f]\{8\}\)".*/\1/p' | head -1)
"$host" edges delete "$id"

step "GET /edge/sp01/ after the deletion: nginx no longer routes it"
sleep 1
http_get /edge/sp01/

step "vorn-host doctor rebuild (every listed edge's snippets, one reload)"
"$host" doctor rebuild

step "Peers on the origin node: vorn-host peers add (two peers on port 8443, one on 9443)"
echo '[]' > /usr/local/etc/qor/peers.json
"$host" peers add '{"oid": "11", "name": "peer-a", "ips": ["203.0.113.11", "203.0.113.12"], "host": "peer-a.example", "port": "8443"}'
"$host" peers add '{"oid": "12", "name": "peer-b", "ips": ["203.0.113.0/28"], "host": "peer-b.example", "port": "8443", "networkProtocol": "both"}'
"$host" peers add '{"oid": "13", "name": "peer-c", "ips": ["203.0.113.40", "2001:db8::40"], "host": "peer-c.example", "port": "09443"}'

step "vorn-host peers add with a port that is no port: refused, nothing stored"
"$host" peers add '{"oid": "14", "ips": ["203.0.113.50"], "host": "peer-d.example", "port": "70000"}' || echo "(exit status $?)"

step "The peer list file (one line), vorn-host peers list and peers one"
cat /usr/local/etc/qor/peers.json; echo
"$host" peers list
token=$(sed -n 's/.*"host": "peer-a.example", "port": 8443, "peering": "WAITING_PEER", "token": "\([A-Za-z0-9]\{40\}\)".*/\1/p' /usr/local/etc/qor/peers.json)
"$host" peers one "$token"

step "The peers set and the filter table: one ACCEPT rule per peer port"
ipset list peers
iptables -nvL INPUT --line-numbers

step "vorn-host peers delete (peer-a): its addresses leave the set, the port rule stays"
"$host" peers delete '{"token": "'"$token"'"}'
ipset list peers
iptables -S INPUT | grep -- '--match-set peers'

step "vorn-host sets create and sets append (through the rule-set controller)"
"$host" sets create '{"name": "operators", "typevar": "hash:net"}'
"$host" sets append '{"name": "operators", "ip": "198.51.100.99"}'
ipset list operators

step "An edge node following its origin: the engine file names 127.0.0.1 as origin"
sed -i 's/^mode: origin$/mode: edge/; s/^origin: .*$/origin: 127.0.0.1/' /usr/local/etc/qor/engine.yml
cat /usr/local/etc/qor/engine.yml
cat > /usr/local/etc/qor/edges.json <<'JSON'
[{"id": "0a1b2c3d", "group": null, "description": null, "label": null, "host": "198.51.100.7", "port": 8080, "name": "stale"}]
JSON
cat > /run/origin-edges.json <<'JSON'
[{"id": "1", "group": "sp", "description": null, "label": null, "host": "198.51.100.21", "port": 8080, "name": "edge-a"},
 {"id": "2", "group": "rj", "description": null, "label": null, "host": "198.51.100.22", "port": "8081", "name": "edge-b"},
 {"id": "3", "group": "rj", "description": null, "label": null, "host": "edge-c.example", "port": 8081, "name": "edge-c"}]
JSON
"$build/tests/origin_standin" /run/origin-edges.json &
standin=$!
sleep 0.5

step "vorn-host follow once (one pass of the origin edge-list follower)"
"$host" follow once

step "The edge list after the pass (new ids; edge-c is not an IPv4 address)"
cat /usr/local/etc/qor/edges.json; echo

step "The edges set"
ipset list edges
kill "$standin"
wait "$standin" || true
step "A distribution node: its engine file, its distribution document and its save script"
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
cat > /usr/local/etc/qor/peers.json <<'JSON'
[{"oid": 1, "name": "peer-a", "ips": ["203.0.113.30"], "host": "203.0.113.30", "port": 8443, "peering": "WAITING_PEER", "token": "k3Xq9ZbT2mLw8RvN4sYc7HdJ1fGp6AeU0oKiQzVx", "network_protocol": "v4only"}]
JSON
cat /usr/local/etc/qor/engine.yml
cat /etc/vorn-net-firewall/ipset-distribution.json
cat /usr/local/etc/qor/peers.json; echo

step "vorn-host rules reset (the distribution reset; its loader step re-applies the edges and the peer into origin-peers)"
"$host" rules reset

step "vorn-host peers central (the central service's client addresses)"
"$host" peers central '["203.0.113.7", "203.0.113.8", "2001:db8::7"]'

step "vorn-host rules save (runs the save script with sh)"
"$host" rules save

step "The distribution node's filter table (iptables -nvL)"
iptables -nvL --line-numbers

step "The distribution node's address sets"
ipset list
