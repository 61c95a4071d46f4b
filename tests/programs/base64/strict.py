# Strict Base64 decoding, Z85, the argument orders and binder texts of the base64 and binascii
# functions, and the texts that are those of the newest CPython (written by hand).
import base64
import binascii

KINDS = (
    (binascii.Error, "binascii.Error"),
    (AssertionError, "AssertionError"),
    (ValueError, "ValueError"),
    (TypeError, "TypeError"),
    (OverflowError, "OverflowError"),
)


def show(label, f):
    try:
        r = f()
    except Exception as e:
        for k, name in KINDS:
            if isinstance(e, k):
                print(label, "->", name + ":", str(e))
                return
        print(label, "-> other:", str(e))
        return
    print(label, "->", repr(r))


class Blob:
    pass


# strict Base64: every misplaced '=' or stray byte is refused
for s in ["", "YQ==", "YWJ=", "YQ=", "YQ", "Y", "YWJjZ", "Y=Q==", "=YQ==", "====", "YQ===",
          "YWJj=", "YQ=a", "YW=Jj", "YQ==Z", "YWJ=Y", "YQ==YQ==", "YQ=\n=", "Y Q = =", "YQ==\n"]:
    show("strict " + repr(s), lambda: binascii.a2b_base64(s, strict_mode=True))
    show("validate " + repr(s), lambda: base64.b64decode(s, validate=True))
show("validate space", lambda: base64.b64decode(b"YW Jj", validate=True))
show("validate altchars", lambda: base64.b64decode(b"-_8=", b"-_", True))
show("strict_mode before data", lambda: binascii.a2b_base64(5, strict_mode=NotImplemented))
show("validate after data", lambda: base64.b64decode(5, validate=NotImplemented))
show("validate after altchars", lambda: base64.b64decode("YQ==", 5, NotImplemented))
show("validate NotImplemented", lambda: base64.b64decode("YQ==", None, NotImplemented))

# Z85
hello = b"\x86\x4f\xd2\x6f\xb5\x59\xf7\x5b"
show("z85encode", lambda: base64.z85encode(hello))
show("z85decode", lambda: base64.z85decode("HelloWorld") == hello)
show("z85decode bad", lambda: base64.z85decode("|NsC0"))
show("z85decode overflow", lambda: base64.z85decode("%nSc1"))
show("z85encode short", lambda: base64.z85encode(b"abc"))
show("z85encode str", lambda: base64.z85encode("abc"))
show("z85decode int", lambda: base64.z85decode(5))

# argument orders: bytes_per_sep, sep, then data; crc before data
show("hexlify order", lambda: binascii.hexlify("x", 5, "y"))
show("hexlify order 2", lambda: binascii.hexlify("x", 5))
show("hexlify order 3", lambda: binascii.hexlify("x", "ab"))
show("crc32 float before data", lambda: binascii.crc32("x", 1.5))
show("a85decode ignorechars None", lambda: base64.a85decode("G^4Tv", ignorechars=None))
show("non-ascii sep", lambda: binascii.hexlify(b"ab", "\u00e9"))
show("non-ascii sep wide", lambda: binascii.hexlify(b"ab", "\u20ac"))

# binder texts
show("b64encode none", lambda: base64.b64encode())
show("b64encode keyword", lambda: base64.b64encode(b"", nope=1))
show("b64encode by keyword", lambda: base64.b64encode(s=b"a"))
show("b64decode four", lambda: base64.b64decode(b"", None, False, 1))
show("a85encode positional", lambda: base64.a85encode(b"", True))
show("a85decode keyword", lambda: base64.a85decode(b"", wrapcol=1))
show("b2a_base64 positional newline", lambda: binascii.b2a_base64(b"", False))
show("b2a_base64 none", lambda: binascii.b2a_base64())
show("a2b_base64 keyword data", lambda: binascii.a2b_base64(data=b""))
show("crc32 keyword", lambda: binascii.crc32(b"", crc=1))
show("crc32 three", lambda: binascii.crc32(b"", 1, 2))
show("hexlify four", lambda: binascii.hexlify(b"", "-", 1, 2))
show("hexlify keyword", lambda: binascii.hexlify(data=b"\x01\x02", sep=":", bytes_per_sep=1))
show("unhexlify none", lambda: binascii.unhexlify())
