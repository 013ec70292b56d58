"""A real SMTP server for the mail tests, on loopback only.

Usage: smtp_server.py OUTDIR USER PASSWORD [--tls CERT KEY] [--implicit] [--port N]
                     [--starttls-reply TEXT | --starttls-inject TEXT | --starttls-garbage]
                     [--auth-optional]

Listens on 127.0.0.1 on a free port below 32768 (mail ports are 16-bit signed settings), or on
port N, prints "PORT <n>" on a line of its own, requires AUTH LOGIN with USER and PASSWORD, and
stores every accepted message as OUTDIR/<n>.eml (the message data exactly as received,
dot-stuffing removed) with OUTDIR/<n>.json (sender, recipients, login, EHLO argument, whether the
session ran over TLS). Every AUTH attempt appends a line to OUTDIR/auth.log. With --tls it offers
STARTTLS with the certificate chain CERT and key KEY (PEM); with --implicit as well it speaks TLS
from the first byte instead. Every STARTTLS command appends a line to OUTDIR/starttls.log.
Recipients whose address begins with "nobody@" are rejected with 550. Everything the server
receives from its clients (over TLS: after decryption) is appended to OUTDIR/received.log, so a
test can tell what reached the server, or a man in the middle in its place. With --auth-optional
it takes mail without AUTH too (still offering it).

Faults of STARTTLS, for the client's fallback and its defences:
  --starttls-reply TEXT   answer STARTTLS with TEXT (say a 454) and stay in the clear;
  --starttls-inject TEXT  send the line TEXT in the clear together with the 220 to STARTTLS,
                          in one write, then turn to TLS as usual;
  --starttls-garbage      answer 220, then send bytes that are no TLS instead of a handshake.
It stops when its standard input closes, or after two minutes.
"""

import asyncio
import json
import logging
import os
import random
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, syntax


def over_tls(server):
    transport = server.transport
    return transport is not None and transport.get_extra_info("ssl_object") is not None


class Store:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody@"):
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 Ok"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        auth = session.auth_data
        login = auth.login.decode() if isinstance(auth, LoginPassword) else None
        with open(base + ".json.tmp", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "login": login, "ehlo": session.host_name,
                       "tls": over_tls(server)}, f)
        os.rename(base + ".json.tmp", base + ".json")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 Ok: queued"


def main():
    # Plain AUTH without TLS is what this loopback test server is for; no warnings about it.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    outdir, user, password = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    options = sys.argv[4:]
    tls_context = None
    if "--tls" in options:
        at = options.index("--tls")
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(options[at + 1], options[at + 2])
    implicit = tls_context is not None and "--implicit" in options
    fixed_port = int(options[options.index("--port") + 1]) if "--port" in options else None

    def option(name):
        return options[options.index(name) + 1] if name in options else None
    starttls_reply = option("--starttls-reply")
    starttls_inject = option("--starttls-inject")
    starttls_garbage = "--starttls-garbage" in options

    auth_optional = "--auth-optional" in options

    class Server(SMTP):
        def data_received(self, data):
            with open(os.path.join(outdir, "received.log"), "ab") as f:
                f.write(data)
            super().data_received(data)

        async def push(self, status):
            if starttls_inject and status == "220 Ready to start TLS":
                status += "\r\n" + starttls_inject
            await super().push(status)

        @syntax("STARTTLS", when="tls_context")
        async def smtp_STARTTLS(self, arg):
            with open(os.path.join(outdir, "starttls.log"), "a") as f:
                f.write("STARTTLS\n")
            if starttls_reply:
                await self.push(starttls_reply)
            elif starttls_garbage:
                await self.push("220 Ready to start TLS")
                # Once the client has turned to TLS, what it reads is no handshake.
                await asyncio.sleep(0.2)
                self.transport.write(b"This is not TLS at all.\r\n" * 8)
            else:
                await super().smtp_STARTTLS(arg)

    def authenticate(server, session, envelope, mechanism, auth_data):
        with open(os.path.join(outdir, "auth.log"), "a") as f:
            f.write("%s tls=%s\n" % (mechanism, over_tls(server)))
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        return AuthResult(success=ok, auth_data=auth_data if ok else None)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    store = Store(outdir)
    def factory():
        return Server(store, hostname="mx.loopback.test", auth_required=not auth_optional,
                    auth_require_tls=False, authenticator=authenticate,
                    auth_exclude_mechanism=["PLAIN"],
                    tls_context=None if implicit else tls_context)

    server = None
    for _ in range(1 if fixed_port else 200):
        port = fixed_port or random.randint(10000, 32767)
        try:
            server = loop.run_until_complete(
                loop.create_server(factory, host="127.0.0.1", port=port,
                                   ssl=tls_context if implicit else None))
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
