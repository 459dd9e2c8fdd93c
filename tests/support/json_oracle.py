# Reads tagged values (one JSON line each; strings as hex bytes, floats as hex floats) and
# prints what the standard library's json.dumps writes for each.
import json
import sys


def build(node):
    tag, value = next(iter(node.items()))
    if tag == "s":
        return bytes.fromhex(value).decode("utf-8", "replace")
    if tag == "f":
        return float.fromhex(value)
    if tag == "i":
        return int(value)
    if tag == "b":
        return value
    if tag == "n":
        return None
    if tag == "a":
        return [build(item) for item in value]
    if tag == "o":
        return {bytes.fromhex(k).decode("utf-8", "replace"): build(v) for k, v in value}
    raise ValueError(tag)


with open(sys.argv[1]) as corpus:
    for line in corpus:
        print(json.dumps(build(json.loads(line))))
