"""Frames for the device at 192.168.0.3 (MAC 00:00:00:00:00:00, a fresh flash), sent by a peer at
192.168.0.10 (02:00:00:00:00:10)."""
import struct

DEVICE_MAC = bytes(6)
DEVICE_IP = bytes([192, 168, 0, 3])
PEER_MAC = bytes.fromhex("020000000010")
PEER_IP = bytes([192, 168, 0, 10])


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def arp_request():
    body = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + PEER_MAC + PEER_IP + bytes(6) + DEVICE_IP
    return b"\xff" * 6 + PEER_MAC + b"\x08\x06" + body


def tcp_segment(source_port, destination_port, sequence, acknowledgement, flags, window=8192):
    header = struct.pack("!HHIIBBHHH", source_port, destination_port, sequence, acknowledgement, 5 << 4, flags,
                         window, 0, 0)
    pseudo = PEER_IP + DEVICE_IP + struct.pack("!BBH", 0, 6, len(header))
    header = header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(header), 1, 0, 64, 6, 0, PEER_IP, DEVICE_IP)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return DEVICE_MAC + PEER_MAC + b"\x08\x00" + ip + header


def parse_tcp(frame):
    """(source port, destination port, sequence, acknowledgement, flags) of a TCP frame, or None."""
    if frame[12:14] != b"\x08\x00" or frame[23] != 6:
        return None
    at = 14 + (frame[14] & 0x0F) * 4
    return struct.unpack("!HHIIxB", frame[at:at + 14])
