"""A throwaway certificate authority and code-signing certificate, made by
openssl in a folder of the caller's, and the settings that sign with them."""

import os
import subprocess

PASSWORD = "throwaway pass phrase"


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make(folder):
    """Writes ca.pem (to verify against), signer.p12 and password.txt; returns
    the environment for scripts/sign-windows and scripts/release."""
    with open(os.path.join(folder, "password.txt"), "w") as f:
        f.write(PASSWORD + "\n")
    with open(os.path.join(folder, "signer.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=Halvoren Throwaway CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl(folder, "req", "-newkey", "rsa:2048", "-noenc", "-keyout", "signer.key", "-out", "signer.csr",
            "-subj", "/CN=Halvoren Throwaway Signer")
    openssl(folder, "x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "1", "-extfile", "signer.ext", "-out", "signer.pem")
    openssl(folder, "pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "ca.pem",
            "-passout", "file:password.txt", "-out", "signer.p12")
    return {
        "HALVOREN_SIGN_PKCS12": os.path.join(folder, "signer.p12"),
        "HALVOREN_SIGN_PASSWORD_FILE": os.path.join(folder, "password.txt"),
    }
