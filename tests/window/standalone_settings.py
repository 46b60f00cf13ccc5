#!/usr/bin/python3
"""The Standalone app's settings file, which keeps the plug-in's saved block as its
"filterState" value in the framework's own base64 (MemoryBlock::toBase64Encoding:
"<size>.<characters>", six bits a character, lowest bits first).

    standalone_settings.py write <settings-file> <block.bin>
        a settings file holding the block; its size is written with a leading zero,
        which the framework reads but never writes, so any save by the app shows
    standalone_settings.py check-room <settings-file> <block.bin>
        the app saved its state again, and that state carries the block's user room
        (the same name and audio text)
"""
import sys
import xml.etree.ElementTree as ET

TABLE = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
ROOM_KEYS = (b"userImpulseName", b"userImpulseAudio")


def encode(data):
    chars = []
    for start in range(0, len(data), 3):
        value = int.from_bytes(data[start:start + 3], "little")
        chars += [TABLE[(value >> shift) & 63] for shift in (0, 6, 12, 18)]
    return f"{len(data)}." + "".join(chars[:(len(data) * 8 + 5) // 6])


def decode(text):
    size, _, chars = text.partition(".")
    value = 0
    for i, c in enumerate(chars):
        value |= TABLE.index(c) << (6 * i)
    return value.to_bytes((len(chars) * 6 + 7) // 8, "little")[:int(size)]


def text_property(block, key):
    """A string property's value as the block stores it: name, NUL, length, marker 5, text, NUL."""
    at = block.find(key + b"\0")
    if at < 0:
        return None
    at += len(key) + 1
    count = block[at]
    length = int.from_bytes(block[at + 1:at + 1 + count], "little")
    payload = block[at + 1 + count:at + 1 + count + length]
    return payload[1:-1] if payload[:1] == b"\5" and payload[-1:] == b"\0" else None


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("write", "check-room"):
        print(__doc__, file=sys.stderr)
        return 2
    command, settings, block_file = sys.argv[1:]
    with open(block_file, "rb") as f:
        block = f.read()
    room = [text_property(block, key) for key in ROOM_KEYS]
    if None in room:
        print(f"{block_file} carries no user room", file=sys.stderr)
        return 2

    if command == "write":
        root = ET.Element("PROPERTIES")
        ET.SubElement(root, "VALUE", name="filterState", val="0" + encode(block))
        ET.ElementTree(root).write(settings, encoding="UTF-8", xml_declaration=True)
        return 0

    saved = ET.parse(settings).getroot().find("VALUE[@name='filterState']")
    if saved is None:
        print("the settings hold no plug-in state", file=sys.stderr)
        return 1
    text = saved.get("val")
    if text.startswith("0"):
        print("the app did not save its state again", file=sys.stderr)
        return 1
    kept = [text_property(decode(text), key) for key in ROOM_KEYS]
    if kept != room:
        print("the saved state does not carry the user room it was given", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
