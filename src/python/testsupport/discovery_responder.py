"""A data server's discovery side, for tests: listens on the discovery ports of
127.0.0.1 and answers every request that reaches the first port with the answer
given as the first argument, its "$ID" replaced by the request's id. Prints
"ready" once the ports are bound, then "request <port>" for every request.

Run it inside a network namespace of the test's own: it answers whoever asks."""
import json
import select
import socket
import sys

PORTS = (8019, 8017, 8018)


def main():
    answer = sys.argv[1]
    sockets = []
    for port in PORTS:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        sockets.append(s)
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for s in readable:
            data, sender = s.recvfrom(65536)
            port = s.getsockname()[1]
            print(f"request {port}", flush=True)
            try:
                request_id = json.loads(data).get("id", "")
            except ValueError:
                continue
            if port == PORTS[0]:
                s.sendto(answer.replace("$ID", request_id).encode(), sender)


if __name__ == "__main__":
    main()
