"""An SMTP server for tests, on aiosmtpd: plain, STARTTLS-required and implicit-TLS listeners on
free ports of 127.0.0.1, one user who signs in with PLAIN or LOGIN (password) or XOAUTH2 (token).

Each accepted message is written to FOLDER as message-N.eml (the exact bytes, dot-stuffing
undone) and message-N.json (the envelope), both before the 250 answer. With --on-message (a JSON list), that
command runs first with the .eml path added; a non-zero exit makes the answer 451.

Prints one JSON line {"plain": port, "starttls": port, "tls": port} when ready and stops when
its standard input closes. Run it with /usr/bin/python3 (Debian's modules)."""

import argparse
import asyncio
import base64
import json
import os
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.reject_recipient:
            return "550 5.1.1 No such mailbox here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.args.folder, "message-%d" % self.count)
        with open(base + ".eml.part", "wb") as out:
            out.write(envelope.original_content)
        os.rename(base + ".eml.part", base + ".eml")
        if self.args.on_message:
            done = await asyncio.get_running_loop().run_in_executor(
                None, lambda: subprocess.run(self.args.on_message + [base + ".eml"]).returncode)
            if done != 0:
                return "451 4.3.0 The message hook failed"
        with open(base + ".json.part", "w") as out:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos}, out)
        os.rename(base + ".json.part", base + ".json")
        return "250 OK queued"

    async def auth_XOAUTH2(self, server, args):
        expected = b"user=%s\x01auth=Bearer %s\x01\x01" % (self.args.user.encode(), self.args.token.encode())
        try:
            given = base64.b64decode(args[1], validate=True) if len(args) > 1 else b""
        except ValueError:
            given = b""
        if given == expected:
            return AuthResult(success=True, auth_data=self.args.user)
        # The provider's way: a 334 with the reason, then the refusal after the client's empty line.
        await server.challenge_auth(b'{"status":"401"}', encode_to_b64=True)
        return AuthResult(success=False, handled=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--mechanisms", default="PLAIN,LOGIN,XOAUTH2")
    parser.add_argument("--reject-recipient", action="append", default=[])
    # A JSON list, so the command's own options are not taken for ours.
    parser.add_argument("--on-message", type=json.loads, default=None)
    args = parser.parse_args()

    offered = set(args.mechanisms.split(","))
    excluded = [m for m in ("PLAIN", "LOGIN", "XOAUTH2") if m not in offered]
    handler = Handler(args)

    def authenticator(server, session, envelope, mechanism, auth_data):
        good = auth_data.login == args.user.encode() and auth_data.password == args.password.encode()
        return AuthResult(success=good, handled=False)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(args.cert, args.key)

    def factory(**options):
        return lambda: SMTP(handler, hostname="localhost", authenticator=authenticator,
                            auth_exclude_mechanism=excluded, **options)

    async def serve():
        loop = asyncio.get_running_loop()
        plain = await loop.create_server(factory(auth_require_tls=False), "127.0.0.1", 0)
        starttls = await loop.create_server(factory(tls_context=tls, require_starttls=True), "127.0.0.1", 0)
        # aiosmtpd sees TLS only when it made the upgrade itself, so it would hide AUTH here.
        implicit = await loop.create_server(factory(auth_require_tls=False), "127.0.0.1", 0, ssl=tls)
        ports = {name: server.sockets[0].getsockname()[1]
                 for name, server in (("plain", plain), ("starttls", starttls), ("tls", implicit))}
        print(json.dumps(ports), flush=True)
        await loop.run_in_executor(None, sys.stdin.read)

    asyncio.run(serve())


if __name__ == "__main__":
    main()
