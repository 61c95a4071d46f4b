# cpython
# Parses a small binary-ish record file: header fields, key=value lines, hex dumps.
data = b"QOR1 \x00\x01\r\nname=alpha\r\nsize=  42 \r\nflags=A|b|C\r\n\r\ntail\xff"
head, _, body = data.partition(b"\r\n")
print(head.rstrip(), head[:4].isalpha(), head[:3].isupper(), head[:4].isascii())
lines = body.splitlines()
print(len(lines), lines[-1], body.count(b"\r\n"))
fields = {}
for line in lines:
    if b"=" not in line:
        continue
    key, _, value = line.partition(b"=")
    fields[key.decode()] = value.strip()
print(sorted(fields))
print(int(fields["size"]), fields["flags"].split(b"|"), fields["flags"].lower())
print(fields["name"].upper().center(11, b"*"), fields["name"].title().ljust(7, b"."))
print(data.hex(" ", 4)[:35], data[-1:].hex(), bytes.fromhex("51 4f 52 31") == data[:4])
print(b", ".join(fields[k] for k in sorted(fields)))
print(data.find(b"size"), data.rfind(b"\r\n"), data.index(b"tail"), data.startswith(b"QOR"))
print(data.replace(b"\r\n", b"\n").count(b"\n"), b"-7".zfill(4), b"  x ".split())
print(data.rsplit(b"=", 1)[0][-5:], data.endswith((b"\xff", b"x")))
try:
    data.index(b"missing")
except ValueError as e:
    print("ValueError:", e)
print(data[5:7].removeprefix(b"\x00"), b"abc".removesuffix(b"c"), b"AbC".swapcase())
