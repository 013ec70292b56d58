"""A real SMTP server for the mail tests, on loopback only.

Usage: smtp_server.py OUTDIR USER PASSWORD

Listens on 127.0.0.1 on a free port below 32768 (mail ports are 16-bit signed settings),
prints "PORT <n>" on a line of its own, requires AUTH LOGIN (without TLS) with USER and PASSWORD,
and stores every accepted message as OUTDIR/<n>.eml (the message data exactly as received,
dot-stuffing removed) with OUTDIR/<n>.json (sender, recipients, login, EHLO argument). It stops
when its standard input closes, or after two minutes.
"""

import asyncio
import json
import logging
import os
import random
import sys
import warnings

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
        auth = session.auth_data
        login = auth.login.decode() if isinstance(auth, LoginPassword) else None
        with open(base + ".json.tmp", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "login": login, "ehlo": session.host_name}, f)
        os.rename(base + ".json.tmp", base + ".json")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 Ok: queued"


def main():
    # Plain AUTH without TLS is what this loopback test server is for; no warnings about it.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    outdir, user, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        return AuthResult(success=ok, auth_data=auth_data if ok else None)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    store = Store(outdir)
    def factory():
        return SMTP(store, hostname="mx.loopback.test", auth_required=True,
                    auth_require_tls=False, authenticator=authenticate,
                    auth_exclude_mechanism=["PLAIN"])

    server = None
    for _ in range(200):
        port = random.randint(10000, 32767)
        try:
            server = loop.run_until_complete(
                loop.create_server(factory, host="127.0.0.1", port=port))
            break
        except OSError:
            continue
    if server is None:
        print("NOPORT", flush=True)
        return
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
