#!/usr/bin/env python3
"""Runs one network case: starts its loopback peers, runs the program and
compares stdout, stderr and exit status.

Usage: run_net.py <vorlu-binary> <case.vrl>

Directives in the case (besides the expect lines of the golden programs):
    // peer: http | https | tcp-client    peers to start (several lines allowed)
    // trust: test-ca                     trust only the test CA (SSL_CERT_FILE);
                                          without it the system store is used
    // conversation: b"..."              tcp-client: one connection per line,
                                          its bytes sent at once, then closed
    // local peers: refused               run without VORLU_ALLOW_LOCAL_PEERS=1,
                                          which every other case sets so that
                                          the program may reach its loopback peers
Placeholders replaced in the program and in the expectations:
    @PORT@         a free port for the program's own listener
    @CLOSED_PORT@  a port on 127.1.0.1 where nothing listens
    @HTTP_PORT@    the HTTP peer on 127.1.0.1
    @HTTPS_PORT@   the HTTPS peer on 127.1.0.1 (certificate for 127.1.0.1)
    @WRONG_IP_PORT@  an HTTPS peer on 127.1.0.1 whose certificate names 127.1.0.2
    @OWN_ADDRESS@  an IPv4 address of one of this machine's interfaces, not loopback
"""
import ast
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402


def own_address() -> str:
    """An address of this machine outside 127/8, from the kernel's table of
    local addresses (a host route marked LOCAL)."""
    lines = open("/proc/net/fib_trie").read().splitlines()
    for prev, line in zip(lines, lines[1:]):
        m = re.match(r"\s*\|-- (\d+\.\d+\.\d+\.\d+)$", prev)
        if m and "/32 host LOCAL" in line and not m.group(1).startswith("127."):
            return m.group(1)
    raise RuntimeError("no IPv4 address outside loopback on this machine")


def main() -> int:
    binary, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    name = os.path.basename(case)
    text = open(case, encoding="utf-8", newline="").read()  # keep CR bytes as written

    kinds = re.findall(r"^\s*// peer: (\S+)\s*$", text, re.M)
    trust = re.search(r"^\s*// trust: test-ca\s*$", text, re.M) is not None
    local_refused = re.search(r"^\s*// local peers: refused\s*$", text, re.M) is not None
    conversations = [ast.literal_eval(line.strip())
                     for line in re.findall(r"^\s*// conversation: (.*)$", text, re.M)]

    with tempfile.TemporaryDirectory(prefix="vorlu_net_") as work:
        subst = {"@PORT@": str(peers.free_port("0.0.0.0")), "@OWN_ADDRESS@": own_address(),
                 "@CLOSED_PORT@": str(peers.free_port(peers.HTTP_HOST))}
        servers, env = [], dict(os.environ)
        env.pop("SSL_CERT_FILE", None)
        env.pop("SSL_CERT_DIR", None)
        env.pop("VORLU_ALLOW_LOCAL_PEERS", None)
        if not local_refused:
            env["VORLU_ALLOW_LOCAL_PEERS"] = "1"
        if "http" in kinds:
            servers.append(peers.start_http())
            subst["@HTTP_PORT@"] = str(servers[-1].server_address[1])
        if "https" in kinds:
            ca = peers.make_pki(work)
            servers.append(peers.start_http(peers.tls_context(work, "good")))
            subst["@HTTPS_PORT@"] = str(servers[-1].server_address[1])
            servers.append(peers.start_http(peers.tls_context(work, "wrong_ip")))
            subst["@WRONG_IP_PORT@"] = str(servers[-1].server_address[1])
            if trust:
                env["SSL_CERT_FILE"] = ca
                env["SSL_CERT_DIR"] = os.path.join(work, "no-such-dir")
        for key, value in subst.items():
            text = text.replace(key, value)
        program = os.path.join(work, name)
        with open(program, "w", encoding="utf-8", newline="") as f:
            f.write(text)

        out_lines, err_lines, status = [], [], 0
        for line in text.splitlines():
            m = re.match(r"\s*// expect( stderr| status)?: ?(.*)$", line)
            if not m:
                continue
            if m.group(1) is None:
                out_lines.append(m.group(2))
            elif m.group(1) == " stderr":
                err_lines.append(m.group(2))
            else:
                status = int(m.group(2))
        size = len(text.encode("utf-8"))
        want_out = f"[v] Source Loaded ({size} bytes)\n" + "".join(l + "\n" for l in out_lines)
        want_err = "".join(l + "\n" for l in err_lines)

        client = peers.tcp_client(int(subst["@PORT@"]), conversations) if "tcp-client" in kinds else None
        try:
            run = subprocess.run([binary, "launch", name], cwd=work, env=env, capture_output=True,
                                 timeout=60, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            print(f"FAIL {name}: timed out")
            return 1
        finally:
            for s in servers:
                s.shutdown()
                s.server_close()
        if client is not None:
            client.join(timeout=5)

    ok = True
    for what, want, got in (("stdout", want_out, run.stdout.decode(errors="replace")),
                            ("stderr", want_err, run.stderr.decode(errors="replace"))):
        if want != got:
            ok = False
            print(f"--- {what} expected:\n{want}--- {what} got:\n{got}")
    if run.returncode != status:
        ok = False
        print(f"--- status expected {status}, got {run.returncode}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
