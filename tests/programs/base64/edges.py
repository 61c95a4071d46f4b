# cpython
# The edge rows of the base64 and binascii functions where every CPython agrees: encodings,
# lax Base64 decoding (complete padding ends the data), Base32, Base16, Base85, Ascii85, the
# hexadecimal functions and crc32, with their exact results and error texts.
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


# Base64 encoding and lax decoding
for s in [b"", b"a", b"ab", b"abc", b"abcd", b"\xfb\xff"]:
    show("b64encode " + repr(s), lambda: base64.b64encode(s))
for s in ["", "YQ==", "YWJ=", "YQ=", "YQ", "Y", "YWJjZ", "Y=Q==", "=YQ==", "====", "YQ===",
          "YWJj=", "YQ=a", "YW=Jj", "YQ==Z", "YWJ=Y", "YQ==YQ==", "YQ=\n=", "Y Q = =", "YW Jj"]:
    show("b64decode " + repr(s), lambda: base64.b64decode(s))
    show("a2b_base64 " + repr(s), lambda: binascii.a2b_base64(s))
show("altchars", lambda: base64.b64encode(b"\xfb\xff", b"-_"))
show("altchars 3", lambda: base64.b64encode(b"\xfb\xff", b"xyz"))
show("altchars int", lambda: base64.b64encode(b"\xfb\xff", 5))
show("altchars str", lambda: base64.b64encode(b"\xfb\xff", "-_"))
show("decode altchars", lambda: base64.b64decode(b"-_8=", b"-_"))
show("decode altchars 3", lambda: base64.b64decode(b"-_8=", "xyz"))
show("decode altchars same", lambda: base64.b64decode(b"--8=", b"--"))
show("urlsafe", lambda: base64.urlsafe_b64encode(b"\xfb\xff"))
show("urlsafe decode", lambda: base64.urlsafe_b64decode(b"-_8="))
show("standard decode", lambda: base64.standard_b64decode(b"-_8="))
show("standard encode", lambda: base64.standard_b64encode(b"abc"))
show("encodebytes 58", lambda: base64.encodebytes(b"x" * 58))
show("encodebytes empty", lambda: base64.encodebytes(b""))
show("decodebytes", lambda: base64.decodebytes(b"eHh4\neHg=\n"))
show("decodebytes str", lambda: base64.decodebytes("eHh4"))
show("encodebytes str", lambda: base64.encodebytes("eHh4"))
show("b64decode non-ascii", lambda: base64.b64decode("\u00e9"))
show("b64encode non-ascii", lambda: base64.b64encode("\u00e9"))
show("b64decode int", lambda: base64.b64decode(5))
show("b64decode list", lambda: base64.b64decode([1, 2]))
show("b64encode list", lambda: base64.b64encode([1, 2]))
show("b16encode user class", lambda: base64.b16encode(Blob()))
show("literal and built", lambda: base64.b64encode(b"ab" + b"c") == base64.b64encode(b"abc"))

# Base32 and Base16
for s in [b"", b"a", b"ab", b"abc", b"abcd", b"abcde", b"abcdef"]:
    show("b32encode " + repr(s), lambda: base64.b32encode(s))
    show("b32hexencode " + repr(s), lambda: base64.b32hexencode(s))
for s in ["ME======", "me======", "M=======", "========", "MFRA=A==", "MFRGG", "MFRGGZDF",
          "MFRGGZA=", "MFRG====", "MFRGG===", "MFR=====", "12345678", "01======"]:
    show("b32decode " + repr(s), lambda: base64.b32decode(s))
show("b32decode casefold", lambda: base64.b32decode("me======", True))
show("b32decode map01", lambda: base64.b32decode("M1======", map01=b"L"))
show("b32decode map01 0", lambda: base64.b32decode("0E======", map01="L"))
show("b32decode map01 LL", lambda: base64.b32decode("M1======", map01=b"LL"))
show("b32decode map01 odd length", lambda: base64.b32decode("M1=====", map01=b"LL"))
show("b32hexdecode", lambda: base64.b32hexdecode("C4======"))
show("b32hexdecode casefold", lambda: base64.b32hexdecode("c4======", casefold=True))
show("b32encode str", lambda: base64.b32encode("abc"))
show("b16encode", lambda: base64.b16encode(b"\x01\xab"))
for s in ["01AB", "01ab", "ABC", "0G1", "", "zz"]:
    show("b16decode " + repr(s), lambda: base64.b16decode(s))
show("b16decode casefold", lambda: base64.b16decode("01ab", casefold=True))

# Base85 and Ascii85
for s in [b"", b"a", b"ab", b"abc", b"abcd", b"\0\0\0\0", b"\xff\xff\xff\xff"]:
    show("b85encode " + repr(s), lambda: base64.b85encode(s))
    show("b85encode pad " + repr(s), lambda: base64.b85encode(s, pad=True))
for s in ["VPRom", "V", "VP Rom", "|NsC1", "|NsC0", "VPa!s", "VE"]:
    show("b85decode " + repr(s), lambda: base64.b85decode(s))
show("b85encode str", lambda: base64.b85encode("abc"))
for s in [b"\0\0\0\0", b"\0", b"xyz", b"", b"    ", b"\0\0\0\0\0"]:
    show("a85encode " + repr(s), lambda: base64.a85encode(s))
    show("a85encode pad " + repr(s), lambda: base64.a85encode(s, pad=True))
    show("a85encode adobe " + repr(s), lambda: base64.a85encode(s, adobe=True))
show("a85encode foldspaces", lambda: base64.a85encode(b"    ", foldspaces=True))
show("a85encode wrap adobe xyz", lambda: base64.a85encode(b"xyz", wrapcol=4, adobe=True))
show("a85encode wrap adobe xyzw", lambda: base64.a85encode(b"xyzw", wrapcol=4, adobe=True))
show("a85encode wrap 1 adobe", lambda: base64.a85encode(b"xyzw", wrapcol=1, adobe=True))
show("a85encode wrap -3", lambda: base64.a85encode(b"xyzw", wrapcol=-3))
show("a85encode wrap big", lambda: base64.a85encode(b"xyzw" * 30, wrapcol=10**30))
show("a85encode wrap str", lambda: base64.a85encode(b"xyzw", wrapcol="4"))
show("a85encode wrap float", lambda: base64.a85encode(b"xyzw", wrapcol=1.5))
show("a85encode wrap small float", lambda: base64.a85encode(b"xyzw", wrapcol=0.5))
show("a85encode str", lambda: base64.a85encode("xyz"))
for s in ["G^4T", "z", "!z", "s8W-!", "s8W-\"", "G^4T \n", "G^4Tv", "yy", "G^4T\x0c", "uuuu"]:
    show("a85decode " + repr(s), lambda: base64.a85decode(s))
show("a85decode high byte", lambda: base64.a85decode(b"G^4T\xe9"))
show("a85decode ignorechars", lambda: base64.a85decode("G^4Tv", ignorechars=b"v"))
show("a85decode ignorechars str", lambda: base64.a85decode("G^4Tv", ignorechars="v"))
show("a85decode foldspaces", lambda: base64.a85decode("y", foldspaces=True))
show("a85decode y inside", lambda: base64.a85decode("!y", foldspaces=True))
show("a85decode adobe", lambda: base64.a85decode("<~G^4T~>", adobe=True))
show("a85decode adobe no start", lambda: base64.a85decode("G^4T~>", adobe=True))
show("a85decode adobe no end", lambda: base64.a85decode("G^4T", adobe=True))
show("a85decode adobe short", lambda: base64.a85decode("<~>", adobe=True))

# binascii
h = b"\xb9\x01\xef"
for n in [2, -2, 5, 0, 1, -1, 3, -3]:
    show("hexlify sep " + str(n), lambda: binascii.hexlify(h, "-", n))
show("hexlify", lambda: binascii.hexlify(h))
show("b2a_hex bytes sep", lambda: binascii.b2a_hex(h, b"\xff"))
show("hexlify sep ab", lambda: binascii.hexlify(h, "ab"))
show("hexlify sep 5", lambda: binascii.hexlify(h, 5))
show("hexlify sep list", lambda: binascii.hexlify(h, [1]))
show("hexlify sep None", lambda: binascii.hexlify(h, None))
show("hexlify big count", lambda: binascii.hexlify(h, "-", 2**40))
show("hexlify empty", lambda: binascii.hexlify(b"", "-", 2))
for s in ["0aFF", "abc", "zz", "0a 0b", ""]:
    show("unhexlify " + repr(s), lambda: binascii.unhexlify(s))
    show("a2b_hex " + repr(s), lambda: binascii.a2b_hex(s))
show("unhexlify None", lambda: binascii.unhexlify(None))
show("unhexlify two", lambda: binascii.unhexlify("00", "11"))
show("a2b_hex keyword", lambda: binascii.a2b_hex(hexstr="00"))
show("b2a_base64", lambda: binascii.b2a_base64(b"abc"))
show("b2a_base64 no newline", lambda: binascii.b2a_base64(b"abc", newline=False))
show("b2a_base64 empty", lambda: binascii.b2a_base64(b""))
show("b2a_base64 str", lambda: binascii.b2a_base64("abc"))
show("a2b_base64 int", lambda: binascii.a2b_base64(5))
show("a2b_base64 non-ascii", lambda: binascii.a2b_base64("\u00e9"))
show("crc32 check", lambda: binascii.crc32(b"123456789") == 0xCBF43926)
show("crc32 big start", lambda: binascii.crc32(b"abc", 2**40 + 5) == 0x33EF8329)
show("crc32 abc", lambda: binascii.crc32(b"abc"))
show("crc32 empty", lambda: binascii.crc32(b""))
show("crc32 empty 5", lambda: binascii.crc32(b"", 5))
show("crc32 empty -1", lambda: binascii.crc32(b"", -1))
show("crc32 -1 vs 2**32-1", lambda: binascii.crc32(b"x", -1) == binascii.crc32(b"x", 4294967295))
show("crc32 negative big", lambda: binascii.crc32(b"x", -2**70 - 3))
show("crc32 running", lambda: binascii.crc32(b"6789", binascii.crc32(b"12345")))
show("crc32 bool", lambda: binascii.crc32(b"x", True))
show("crc32 str", lambda: binascii.crc32("x"))
show("crc32 float start", lambda: binascii.crc32(b"x", 1.5))
show("base64 sizes", lambda: (base64.MAXLINESIZE, base64.MAXBINSIZE))
