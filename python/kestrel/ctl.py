"""kestrel-ctl SOCKET METHOD [NAME=VALUE ...]: one call to a running simulator's control
socket; prints the answer as JSON. Values are JSON where they parse as JSON (ticks=20,
level=1), else text (port=F). METHOD "events" subscribes to the events named and prints them
as they come (kestrel-ctl SOCKET events ports address)."""
import json
import sys

from .client import Client, ControlError


def parse_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) < 2 or argv[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr if len(argv) < 2 else sys.stdout)
        return 0 if argv and argv[0] in ("-h", "--help") else 64
    path, method, rest = argv[0], argv[1], argv[2:]
    try:
        client = Client(path)
    except OSError as error:
        print(f"kestrel-ctl: {path}: {error.strerror or error}", file=sys.stderr)
        return 69
    with client:
        try:
            if method == "events":
                client.subscribe(*rest)
                while True:
                    print(json.dumps(client.next_event(timeout=1e9)), flush=True)
            params = {}
            for item in rest:
                name, sep, value = item.partition("=")
                if not sep:
                    print(f"kestrel-ctl: '{item}' is no NAME=VALUE", file=sys.stderr)
                    return 64
                params[name] = parse_value(value)
            result = client.call(method, **params)
        except ControlError as error:
            print(f"kestrel-ctl: {error}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            return 0
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
