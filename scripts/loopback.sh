# A loopback TCP port that nothing listens on, for a server a script starts. Sourced by scripts.
# Ports come from below the ephemeral range, where no client connection (a probe's, say) holds one
# that the server is about to listen on. Prints the port; fails when there is none.
free_loopback_port() {
    local port low
    low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    for port in $(seq $((20000 + RANDOM % (low - 20100))) 1 $((low - 1))); do
        if ! timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}
