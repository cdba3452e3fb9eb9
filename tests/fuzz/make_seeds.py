#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/<target>/seeds/.

The seeds are what the device and the programs meet when they are used: frames of a peer on the
LAN (ARP, ping, UDP services, a whole HTTP exchange), HTTP requests with and without credentials
and multipart uploads, flash images with parameter blocks and files, NIC.ini files and command
lines. They follow each target's input format (see the comment at the top of its source). Run it
again after a change of a format:  tests/fuzz/make_seeds.py
"""
import base64
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

DEVICE_MAC = bytes(6)
PEER_MAC = bytes([2, 0, 0, 0, 0, 0x10])
BROADCAST = b"\xff" * 6
DEVICE_IP = bytes([192, 168, 0, 3])
PEER_IP = bytes([192, 168, 0, 10])
CREDENTIALS = base64.b64encode(b"fuzz:secret1").decode()

# frames target control bits
FIX = 0x08
FOLLOW = 0x10


def ethernet(destination, kind, payload):
    return destination + PEER_MAC + struct.pack(">H", kind) + payload


def ipv4(protocol, payload, options=b"", fragment=0, destination=DEVICE_IP):
    ihl = (20 + len(options)) // 4
    header = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, 20 + len(options) + len(payload), 0x1234, fragment, 64,
                         protocol, 0, PEER_IP, destination)
    return ethernet(DEVICE_MAC, 0x0800, header + options + payload)


def tcp(source_port, port, flags, data=b"", options=b"", window=8192):
    offset = (20 + len(options)) // 4
    return struct.pack(">HHIIBBHHH", source_port, port, 0, 0, offset << 4, flags, window, 0, 0) + options + data


def udp(source_port, port, data):
    return struct.pack(">HHHH", source_port, port, 8 + len(data), 0) + data


def frame_record(frame, control=FIX | 1):
    return struct.pack(">BH", control, len(frame)) + frame


def frames_seeds():
    arp = ethernet(BROADCAST, 0x0806, struct.pack(">HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, PEER_MAC, PEER_IP, bytes(6),
                                                  DEVICE_IP))
    ping = ipv4(1, struct.pack(">BBHHH", 8, 0, 0, 0x4242, 1) + b"abcdefgh" * 4)
    netbios = udp(137, 137, struct.pack(">HHHHHH", 0x1234, 0x0110, 1, 0, 0, 0) + b"\x20" + b"EE" * 16 + b"\x00" +
                  struct.pack(">HH", 0x20, 1))
    syn_options = bytes([2, 4, 5, 0xB4, 1, 3, 3, 7, 4, 2, 8, 10]) + bytes(8)
    http = [
        frame_record(arp, 0),
        frame_record(ipv4(6, tcp(40000, 80, 0x02, options=syn_options)), FIX),
        frame_record(ipv4(6, tcp(40000, 80, 0x10)), FIX | FOLLOW),
        frame_record(ipv4(6, tcp(40000, 80, 0x18, b"GET /B HTTP/1.0\r\nAuthorization: Basic " +
                                 CREDENTIALS.encode() + b"\r\n\r\n")), FIX | FOLLOW | 1),
        frame_record(ipv4(6, tcp(40000, 80, 0x10)), FIX | FOLLOW | 1),
        frame_record(ipv4(6, tcp(40000, 80, 0x10)), FIX | FOLLOW | 1),
        frame_record(ipv4(6, tcp(40000, 80, 0x11)), FIX | FOLLOW | 2),
        frame_record(ipv4(6, tcp(40000, 80, 0x10)), FIX | FOLLOW | 7),
    ]
    return {
        "arp_request": frame_record(arp, 1),
        "ping": frame_record(arp, 0) + frame_record(ping, FIX | 1),
        "udp_services": b"".join(frame_record(ipv4(17, udp(40001, port, b"\x00" * 48)), FIX) for port in (68, 123, 137, 9)) +
                        frame_record(ipv4(17, netbios), FIX | 1),
        "ip_options_and_fragments": frame_record(ipv4(1, b"\x08\x00\x00\x00\x00\x01\x00\x01", options=b"\x01\x01\x01\x00"), FIX) +
                                    frame_record(ipv4(17, udp(1, 2, b"x" * 40), fragment=0x2000), FIX) +
                                    frame_record(ipv4(6, tcp(40002, 21, 0x02)), FIX | 3),
        "tcp_to_closed_port": frame_record(ipv4(6, tcp(40003, 23, 0x02)), FIX) +
                              frame_record(ipv4(6, tcp(40003, 23, 0x10)), FIX),
        "http_exchange": b"".join(http),
    }


def http_record(chunk, control=0):
    assert len(chunk) < 256
    return bytes([control, len(chunk)]) + chunk


def chunks(text, size=200, control=0):
    return b"".join(http_record(text[i:i + size], control) for i in range(0, len(text), size))


def multipart(name, boundary, content, kind=b"application/octet-stream", parameter=None, after=b""):
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\nContent-Type: " +
            kind + b"\r\n\r\n" + content + b"\r\n--" + boundary + after + b"--\r\n")
    if parameter is not None:
        boundary = parameter
    head = (b"POST /" + name + b" HTTP/1.0\r\nAuthorization: Basic " + CREDENTIALS.encode() + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\nContent-Type: multipart/form-data; boundary=" + boundary + b"\r\n\r\n")
    return head + body


def http_seeds():
    auth = b"Authorization: Basic " + CREDENTIALS.encode() + b"\r\n"
    return {
        "get_root": chunks(b"GET / HTTP/1.0\r\n" + auth + b"\r\n", control=1),
        "get_big": chunks(b"GET /B HTTP/1.0\r\n" + auth + b"\r\n", control=1),
        "get_without_credentials": chunks(b"GET /0 HTTP/1.0\r\n\r\n"),
        "get_wrong_credentials": chunks(b"GET /B HTTP/1.1\r\nHost: device\r\nAuthorization: Basic " +
                                        base64.b64encode(b"fuzz:wrong") + b"\r\n\r\n"),
        "request_line_in_pieces": http_record(b"GET", 1) + http_record(b" /", 1) + http_record(b"B HTTP/1.0\r\n", 1) +
                                  http_record(auth + b"\r\n", 1),
        "parameters": chunks(b"GET /0?a=1&b=22&Dz=9&v0=x HTTP/1.0\r\n" + auth + b"\r\n"),
        "half_close": http_record(b"GET /B HTTP/1.0\r\n" + auth + b"\r\n", 0x10 | 1),
        "zero_window": http_record(b"GET /B HTTP/1.0\r\n" + auth + b"\r\n", 0x04 | 1) + http_record(b"", 0x01),
        "first_of_two_acknowledged": http_record(b"GET /B HTTP/1.0\r\n" + auth + b"\r\n", 0x08 | 1) +
                                     http_record(b"", 0x08 | 1),
        "upload": chunks(multipart(b"5five.bin", b"----kestrelboundary", b"0123456789" * 300), control=1),
        "upload_gif": chunks(multipart(b"Gpicture.gif", b"xyz", b"GIF89a" + bytes(range(256)) * 4, b"image/gif")),
        "upload_long_boundary": chunks(multipart(b"6six.bin", b"b" * 260, b"payload" * 100)),
        "upload_too_large": chunks(multipart(b"1one.bin", b"q", b"z" * 9000), control=1),
        "upload_quoted_boundary_and_form_part": chunks(multipart(
            b"7seven.bin", b"qq", b"\r\n--q" * 50, parameter=b"\"qq\"; charset=utf-8",
            after=b"\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nwords\r\n--qq")),
        "repeated_segments": http_record(b"GET /B HTTP/1.0\r\n", 0x20) + http_record(auth + b"\r\n", 0x20 | 1),
    }


def ftp_seeds():
    login = b"USER fuzz\r\n", b"PASS secret1\r\n"

    def session(*commands, control=1):
        return b"".join(http_record(c, control) for c in login + commands)

    return {
        "login_and_list": session(b"SYST\r\n", b"PWD\r\n", b"TYPE I\r\n", b"PASV\r\n", b"LIST\r\n", b"QUIT\r\n"),
        "sizes_and_retrieve": session(b"SIZE 0\r\n", b"SIZE B\r\n", b"PASV\r\n", b"RETR 0index.htm\r\n"),
        "store_and_delete": session(b"PORT 192,168,0,10,4,1\r\n", b"STOR 5five.txt\r\n", b"DELE 5\r\n",
                                    b"DELE 5\r\n"),
        "wrong_password": b"".join(http_record(c) for c in (b"USER fuzz\r\n", b"PASS nope\r\n", b"LIST\r\n")),
        "commands_in_pieces": http_record(b"US") + http_record(b"ER fu") + http_record(b"zz\r\nPA") +
                              http_record(b"SS secret1\r") + http_record(b"\nNOOP\r\n", 1),
        "long_and_broken_lines": session(b"X" * 250, b"\r\n", b"CWD /\r\n", b"\x00\xff\r\n", b"RETR\r\n",
                                         b"PORT 1,2,3\r\n"),
        "half_close": session(b"PASV\r\n", control=0x10 | 1),
    }


def dns_message(identifier, flags, questions, answers, body):
    return struct.pack(">HHHHHH", identifier, flags, questions, answers, 0, 0) + body


def dns_seeds():
    question = b"\x04mail\x07example\x03net\x00" + struct.pack(">HH", 1, 1)
    answer_a = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 300, 4) + bytes([192, 168, 0, 25])
    cname = b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 300, 6) + b"\x03mx1\xc0\x11"
    answer_after_cname = b"\xc0\x2e" + struct.pack(">HHIH", 1, 1, 300, 4) + bytes([10, 0, 0, 7])

    def reply(message, control=1):
        return struct.pack(">BH", control, len(message)) + message

    return {
        "answer": reply(dns_message(0, 0x8180, 1, 1, question + answer_a)),
        "cname_then_answer": reply(dns_message(0, 0x8180, 1, 2, question + cname + answer_after_cname)),
        "name_error": reply(dns_message(0, 0x8183, 1, 0, question)),
        "server_failure_then_answer": reply(dns_message(0, 0x8182, 1, 0, question), 3) +
                                      reply(dns_message(0, 0x8180, 1, 1, question + answer_a)),
        "truncated": reply(dns_message(0, 0x8380, 1, 1, question + answer_a[:7])),
        "wrong_identifier": reply(dns_message(0x1234, 0x8180, 1, 1, question + answer_a), 0),
        "pointer_loop": reply(dns_message(0, 0x8180, 1, 1, question + b"\xc0\x22\xc0\x20" + answer_a[2:])),
        "two_questions": reply(dns_message(0, 0x8180, 2, 1, question + question + answer_a)),
    }


# dhcp target: reply kinds and what follows a reply
RAW, OFFER, ACK, NAK = 0, 1, 2, 3
WRONG_XID, OTHER_YIADDR, OTHER_SERVER, WHOLE_PAYLOAD = 0x04, 0x08, 0x10, 0x80
TICK, WAIT, WAIT_PROBE_ANSWERED = 1 << 5, 2 << 5, 3 << 5


def dhcp_option(code, value):
    return bytes([code, len(value)]) + value


def lease(seconds, t1=None, t2=None):
    out = dhcp_option(51, struct.pack(">I", seconds))
    if t1 is not None:
        out += dhcp_option(58, struct.pack(">I", t1))
    if t2 is not None:
        out += dhcp_option(59, struct.pack(">I", t2))
    return out


def dhcp_reply(control, options=b"", end=True):
    body = options + (b"\xff" if end else b"")
    return struct.pack(">BH", control, len(body)) + body


def dhcp_seeds():
    settings = dhcp_option(1, bytes([255, 255, 255, 0])) + dhcp_option(3, bytes([192, 168, 0, 1])) + \
        dhcp_option(6, bytes([192, 168, 0, 1]))
    offer = dhcp_reply(OFFER, settings + lease(60))
    bound = offer + dhcp_reply(ACK | WAIT, settings + lease(60, 10, 20))
    header = bytearray(240)
    header[0:3] = b"\x02\x01\x06"
    header[16:20] = bytes([192, 168, 0, 50])
    header[236:240] = b"\x63\x82\x53\x63"
    seeds = {
        "offer_ack_bound": bound,
        # bound -> renewing (unicast to the server) -> rebinding -> lease lost -> a new discovery
        "lease_runs_out": bound + dhcp_reply(RAW | WAIT, end=False) * 5,
        "renewed": bound + dhcp_reply(RAW | WAIT, end=False) + dhcp_reply(ACK | TICK, lease(60, 10, 20)),
        "rebinding_taken_over": bound + dhcp_reply(RAW | WAIT, end=False) * 2 +
                                dhcp_reply(ACK | OTHER_SERVER | WAIT, lease(120)),
        "nak_while_renewing_and_rebinding": bound + dhcp_reply(RAW | WAIT, end=False) + dhcp_reply(NAK | TICK) +
                                            dhcp_reply(RAW | WAIT, end=False) + dhcp_reply(NAK | WAIT),
        "declined": offer + dhcp_reply(ACK | WAIT_PROBE_ANSWERED, lease(60)) + dhcp_reply(RAW | WAIT, end=False) +
                    dhcp_reply(RAW | WAIT, end=False) + offer,
        "nak_while_requesting": offer + dhcp_reply(NAK | WAIT) + dhcp_reply(RAW | WAIT, end=False),
        "rebooting": b"\x01" + dhcp_reply(ACK | WAIT, lease(30, 5, 10)) + dhcp_reply(RAW | WAIT, end=False) +
                     dhcp_reply(NAK | TICK),
        "no_answer_rounds": dhcp_reply(RAW | WAIT, end=False) * 6,
        "offer_without_server_id": dhcp_reply(RAW | TICK, dhcp_option(53, b"\x02") + lease(60)) +
                                   dhcp_reply(OFFER | WRONG_XID) + dhcp_reply(OFFER | OTHER_YIADDR | OTHER_SERVER),
        "ack_from_another_server": offer + dhcp_reply(ACK | OTHER_SERVER | TICK) + dhcp_reply(ACK | OTHER_YIADDR | TICK),
        "times_zero_and_infinite": offer + dhcp_reply(ACK | WAIT, lease(0, 0, 0)) + dhcp_reply(RAW | WAIT, end=False) +
                                   offer + dhcp_reply(ACK | WAIT, lease(0xFFFFFFFF, 0xFFFFFFFF)),
        "odd_option_lengths": dhcp_reply(OFFER, b"\x00\x00" + dhcp_option(1, b"\xff") + dhcp_option(3, bytes(12)) +
                                         dhcp_option(51, bytes(7)) + dhcp_option(54, b"\x01"), end=False) +
                              dhcp_reply(OFFER, dhcp_option(6, b"") + b"\x03\xfe\x01"),
        "overload": dhcp_reply(OFFER, dhcp_option(52, b"\x03")) + dhcp_reply(OFFER, settings),
        "short_payloads": dhcp_reply(WHOLE_PAYLOAD, bytes(header[:100]), end=False) +
                          dhcp_reply(WHOLE_PAYLOAD, bytes(header[:239]), end=False) +
                          dhcp_reply(WHOLE_PAYLOAD | TICK, bytes(header) + b"\x35\x01\x02\x36\x04\xc0\xa8\x00\x01",
                                     end=False),
    }
    # The first byte: a discovery, or (bit 0) the request for the previous address.
    return {name: (b"" if name == "rebooting" else b"\x00") + records for name, records in seeds.items()}


# netbios target control bits
QUERY_HEADER, OWN_NAME, TO_BROADCAST, LONG_UDP_LENGTH = 0x01, 0x02, 0x04, 0x08
PORT_137, PORT_EPHEMERAL, PORT_LOW, PORT_HIGH = 0x00, 0x10, 0x20, 0x30


def netbios_name(name, kind=0x00, upper=True):
    text = (name.upper() if upper else name).ljust(15)[:15].encode() + bytes([kind])
    return b"".join(bytes([ord("A") + (c >> 4), ord("A") + (c & 0x0F)]) for c in text)


def netbios_packet(flags=0x0110, questions=1, answers=0, name=None, label=None, tail=b"\x00\x00\x20\x00\x01",
                   identifier=0x4B45, additional=0):
    encoded = netbios_name("Kestrel Number 1") if name is None else name
    label = bytes([32]) + encoded if label is None else label
    return struct.pack(">HHHHHH", identifier, flags, questions, answers, 0, additional) + label + tail


def netbios_record(payload, control=PORT_EPHEMERAL):
    return struct.pack(">BH", control, len(payload)) + payload


def netbios_seeds():
    query = netbios_packet()
    registration = netbios_packet(flags=0x2910, additional=1) + b"\xc0\x0c\x00\x20\x00\x01" + \
        struct.pack(">IH", 300000, 6) + b"\x00\x00" + bytes([192, 168, 0, 10])
    return {
        "query": netbios_record(query),
        "query_broadcast_from_137": netbios_record(query, TO_BROADCAST | PORT_137),
        "lower_case_name": netbios_record(netbios_packet(name=netbios_name("kestrel number 1", upper=False))),
        "other_names": netbios_record(netbios_packet(name=netbios_name("WORKSTATION"))) +
                       netbios_record(netbios_packet(name=netbios_name("KESTREL"))) +
                       netbios_record(netbios_packet(name=netbios_name("Kestrel Number 1", 0x20))),
        "header_and_name_filled_in": netbios_record(bytes(50), QUERY_HEADER | OWN_NAME | PORT_HIGH),
        "short_packets": b"".join(netbios_record(query[:n], QUERY_HEADER | OWN_NAME) for n in (0, 1, 12, 13, 45, 49)),
        "compressed_label": netbios_record(netbios_packet(label=b"\xc0\x0c", tail=bytes(36))),
        "overlong_labels": netbios_record(netbios_packet(label=bytes([63]) + b"E" * 63)) +
                           netbios_record(netbios_packet(label=bytes([33]) + netbios_name("Kestrel Number 1") + b"A")),
        "scope_after_the_name": netbios_record(netbios_packet(tail=b"\x07example\x03com\x00\x00\x20\x00\x01")),
        "characters_outside_the_alphabet": netbios_record(netbios_packet(name=b"Zz" * 8 + b"a\x00" * 8)),
        "response_two_questions_opcodes": netbios_record(netbios_packet(flags=0x8500)) +
                                          netbios_record(netbios_packet(questions=2)) +
                                          netbios_record(registration, PORT_137),
        "node_status": netbios_record(netbios_packet(name=netbios_name("*", upper=False),
                                                     tail=b"\x00\x00\x21\x00\x01"), PORT_LOW),
        "long_udp_length": netbios_record(query, LONG_UDP_LENGTH),
        "big_datagram": netbios_record(query + bytes(900), OWN_NAME),
    }


def flash_image_seeds():
    def block(network, app):
        data = bytearray(b"\xff" * 2046)
        data[4:4 + len(network)] = network
        data[28:28 + len(app)] = app
        return b"\x55\x55" + bytes(data)

    network = bytes([0x03, 0, 2, 0, 0, 0, 0, 3]) + DEVICE_IP + bytes([255, 255, 254, 0]) + bytes([192, 168, 0, 1]) * 2
    network = network[:24]
    app = bytearray(160)
    app[0:2] = struct.pack("<H", 7)
    app[8] = 0x7D
    app[14:22] = b"fuzz&\xff\xff\xff"
    app[22:30] = b"secret1&"
    app[30:37] = b"kestrel"
    blocks = block(network, bytes(app)) + b"\xff" * 2048

    def file(content, kind):
        extent = ((len(content) + 4) // 1024 + 1) * 1024
        raw = struct.pack("<IB", len(content), kind) + content
        return raw + b"\xff" * (extent - len(raw))

    files = file(b"<html>\xa3v00 \xa3H00</html>", 0) + file(b"x" * 2000, 6)
    files = files + b"\xff" * (4096 - len(files)) + file(b"\x00" * 10, 5)
    zero_page = b"\x00" * 1024  # a page without a header counts as a file
    long_length = struct.pack("<IB", 0x7FFFFFFF, 1) + b"y" * 100
    return {
        "erased": b"",
        "parameters_only": blocks,
        "parameters_and_files": blocks + files,
        "temporary_block": b"\xff" * 2048 + b"\x55\xff" + block(network, bytes(app))[2:],
        "damaged_headers": blocks + zero_page + long_length,
    }


def bitmap(width, height, bits, header_size=40, palette=0, masks=None, top_down=False, compression=None):
    """A bitmap file of a small gradient in the given layout."""
    stride = (width * bits + 31) // 32 * 4
    rows = []
    for y in range(height):
        row = bytearray()
        if bits >= 8:
            for x in range(width):
                value = (x * 37 + y * 91) & 0xFFFFFFFF
                row += value.to_bytes(4, "little")[:bits // 8]
        else:
            row += bytes(((x * 13 + y * 7) & 0xFF) for x in range((width * bits + 7) // 8))
        rows.append(bytes(row) + bytes(stride - len(row)))
    pixels = b"".join(rows if top_down else reversed(rows))
    table = b"".join(bytes([i * 40 & 0xFF, i * 80 & 0xFF, i * 120 & 0xFF, 0]) for i in range(palette))
    mask_bytes = b"".join(struct.pack("<I", m) for m in masks) if masks and header_size == 40 else b""
    if compression is None:
        compression = 3 if masks else 0
    if header_size == 12:
        header = struct.pack("<IHHHH", 12, width, height, 1, bits)
        table = b"".join(bytes([i * 40 & 0xFF, i * 80 & 0xFF, i * 120 & 0xFF]) for i in range(palette))
    else:
        header = struct.pack("<IiiHHIIiiII", header_size, width, -height if top_down else height, 1, bits, compression,
                             len(pixels), 2835, 2835, palette, 0)
        if header_size > 40:
            extra = b"".join(struct.pack("<I", m) for m in (masks or (0, 0, 0, 0)))
            header += extra + bytes(header_size - 40 - len(extra))
    offset = 14 + len(header) + len(mask_bytes) + len(table)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + mask_bytes + table + pixels


def board_picture_seeds():
    return {
        "24_bits": bitmap(9, 5, 24),
        "24_bits_top_down": bitmap(9, 5, 24, top_down=True),
        "core_header": bitmap(9, 5, 24, header_size=12),
        "32_bits_version_4": bitmap(6, 4, 32, header_size=108, masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
        "32_bits_version_5": bitmap(6, 4, 32, header_size=124, masks=(0xFF, 0xFF00, 0xFF0000, 0)),
        "16_bits_565": bitmap(7, 3, 16, masks=(0xF800, 0x07E0, 0x001F)),
        "16_bits_555": bitmap(7, 3, 16),
        "8_bits": bitmap(10, 4, 8, palette=16),
        "4_bits": bitmap(10, 4, 4, palette=16),
        "1_bit": bitmap(17, 3, 1, palette=2),
        "8_bits_rle": bitmap(10, 4, 8, palette=16, compression=1)[:80] + bytes([2, 5, 0, 0, 3, 7, 0, 1]),
        "truncated": bitmap(40, 40, 24)[:300],
    }


def port_script_seeds():
    arp = "ff ff ff ff ff ff 02 00 00 00 00 10 08 06 00 01 08 00 06 04 00 01 02 00 00 00 00 10 c0 a8 00 0a " \
          "00 00 00 00 00 00 c0 a8 00 03"
    return {
        "events": ("+100 ETH-0 " + arp + " / an ARP request\n+50 PORT-A 01 02\n:300 UART-0 48 49\n"
                   "+0 SPI-1 aa bb cc\n+1000 CAN-0 1\n").encode(),
        "comments_and_absolute_times": b"/ start\n:0 ETH-0 00 11\n:10 usb-0 ff\n:5 BREAK-0\n+20 cts-1 0\n",
        "long_bytes": ("+50 ETH-0 " + " ".join("%x" % (i & 0xFF) for i in range(1100)) + "\n").encode(),
        "odd_numbers": b"+12a3 ETH-0 1\n+9999999999999999999999 PORT-B 3\n",
    }


def capture_file(records, magic=0xA1B2C3D4):
    out = struct.pack("<IHHiIII", magic, 2, 4, 0, 0, 65535, 1)
    for seconds, microseconds, frame, original in records:
        out += struct.pack("<IIII", seconds, microseconds, len(frame), original) + frame
    return out


def playback_seeds():
    arp = ethernet(BROADCAST, 0x0806, struct.pack(">HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, PEER_MAC, PEER_IP, bytes(6),
                                                  DEVICE_IP))
    ping = ipv4(1, struct.pack(">BBHHH", 8, 0, 0xF7FD, 0, 1) + b"ping" * 4)
    return {
        "two_frames": capture_file([(100, 0, arp, len(arp)), (100, 200000, ping, len(ping))]),
        "time_backwards_and_short": capture_file([(200, 0, arp, len(arp)), (100, 0, b"\x01\x02", 2),
                                                  (200, 50000, ping, len(ping))]),
        "cut_off_record": capture_file([(1, 0, arp, len(arp))])[:-10],
        "oversized_record": capture_file([(1, 0, bytes(1600), 1600)]),
    }


def nic_ini_seeds():
    return {"none": b"\x00", "first": b"0", "third": b"2", "empty": b"", "letter": b"z", "long": b"1" * 40}


def command_line_seeds():
    return {
        "headless_ticks": b"--headless\0--ticks\x0040\0--fast",
        "ticks_equals": b"--ticks=4294967295",
        "interface": b"--interface\0kestrel1",
        "interface_equals": b"--interface=eth0\0--port-script",
        "help": b"--help",
        "bad": b"--ticks\0-1\0--bogus",
    }


TARGETS = {
    "frames": frames_seeds,
    "http": http_seeds,
    "ftp": ftp_seeds,
    "dns": dns_seeds,
    "dhcp": dhcp_seeds,
    "netbios": netbios_seeds,
    "flash_image": flash_image_seeds,
    "nic_ini": nic_ini_seeds,
    "board_picture": board_picture_seeds,
    "port_script": port_script_seeds,
    "playback": playback_seeds,
    "command_line": command_line_seeds,
}


def main():
    for target, make in TARGETS.items():
        folder = os.path.join(HERE, target, "seeds")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, content in make().items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(content)


if __name__ == "__main__":
    main()
