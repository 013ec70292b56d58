"""A real SMTP server for the mail tests, on loopback only.

Usage: smtp_server.py OUTDIR USER PASSWORD

Listens on 127.0.0.1 on a free port, prints "PORT <n>" on a line of its own, requires AUTH LOGIN
(without TLS) with USER and PASSWORD, and stores every accepted message as OUTDIR/<n>.eml (the
message data exactly as received, dot-stuffing removed) with OUTDIR/<n>.json (sender,
recipients, login, EHLO argument). It stops when its standard input closes, or after two minutes.
"""

import asyncio
import json
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        login = session.auth_data.login.decode() if session.auth_data else None
        with open(base + ".json.tmp", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "login": login, "ehlo": session.host_name}, f)
        os.rename(base + ".json.tmp", base + ".json")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 Ok: queued"


def main():
    outdir, user, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        return AuthResult(success=ok)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    store = Store(outdir)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(store, hostname="mx.loopback.test", auth_required=True,
                     auth_require_tls=False, authenticator=authenticate,
                     auth_exclude_mechanism=["PLAIN"]),
        host="127.0.0.1", port=0))
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, flush=True)

    stop = loop.create_future()
    loop.add_reader(sys.stdin.fileno(),
                    lambda: stop.done() or (os.read(sys.stdin.fileno(), 4096) or stop.set_result(None)))
    loop.call_later(120, lambda: stop.done() or stop.set_result(None))
    loop.run_until_complete(stop)
    server.close()
    loop.run_until_complete(server.wait_closed())
    loop.close()


if __name__ == "__main__":
    main()
