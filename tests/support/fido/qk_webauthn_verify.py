#!/usr/bin/env python3
"""Checks a WebAuthn assertion as a relying party does, independently of libfido2: ES256 with
python3-cryptography over authenticatorData || SHA-256(clientDataJSON), the client data's type,
challenge and origin, and the rpIdHash and user-presence flag of the authenticator data.

    qk_webauthn_verify.py [request.json]      (standard input without a file)

request.json: {"public_key": hex of the uncompressed point 04||x||y, "rp_id": text,
"challenge": the challenge as the relying party sent it (base64), "client_data_json",
"authenticator_data", "signature": standard base64}. Prints "ok" and exits 0, or prints the
reason and exits 1. `verify_assertion` is the same check for a mock identity provider's finish
step.
"""

import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec


def b64url(text):
    return text.replace("+", "-").replace("/", "_").split("=")[0]


def verify_assertion(public_key_hex, rp_id, challenge, client_data_b64, auth_data_b64, signature_b64):
    """"" when the assertion is valid, else why not."""
    client_data = base64.b64decode(client_data_b64)
    auth_data = base64.b64decode(auth_data_b64)
    signature = base64.b64decode(signature_b64)
    try:
        data = json.loads(client_data.decode("utf-8"))
    except ValueError as e:
        return "client data is not JSON: %s" % e
    if data.get("type") != "webauthn.get":
        return "type %r" % data.get("type")
    if data.get("challenge") != b64url(challenge):
        return "challenge %r" % data.get("challenge")
    origin = rp_id if rp_id.startswith(("http://", "https://")) else "https://" + rp_id
    if data.get("origin") != origin:
        return "origin %r" % data.get("origin")
    if len(auth_data) < 37:
        return "authenticator data of %d bytes" % len(auth_data)
    if auth_data[:32] != hashlib.sha256(rp_id.encode("utf-8")).digest():
        return "rpIdHash"
    if not auth_data[32] & 0x01:
        return "user not present"
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(public_key_hex))
    try:
        key.verify(signature, auth_data + hashlib.sha256(client_data).digest(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return "signature"
    return ""


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            r = json.load(f)
    else:
        r = json.load(sys.stdin)
    reason = verify_assertion(r["public_key"], r["rp_id"], r["challenge"], r["client_data_json"],
                              r["authenticator_data"], r["signature"])
    print(reason or "ok")
    return 1 if reason else 0


if __name__ == "__main__":
    sys.exit(main())
