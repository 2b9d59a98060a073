"""The JSON schema's enum lists of the fields whose values come from the
program's reason tables are those tables, name for name and in order, as
the schema_enums tool prints them: a name changed in the program fails
here, not in a user's validator."""
import json
import sys


def at_pointer(document, pointer):
    node = document
    for part in pointer.lstrip("/").split("/"):
        node = node[int(part)] if isinstance(node, list) else node[part.replace("~1", "/").replace("~0", "~")]
    return node


def main(tables_path, schema_path):
    with open(schema_path) as f:
        schema = json.load(f)
    with open(tables_path) as f:
        lines = [line.split() for line in f if line.strip()]
    failures = []
    for pointer, *names in lines:
        try:
            listed = at_pointer(schema, pointer)["enum"]
        except (KeyError, IndexError, TypeError):
            failures.append("%s: no enum there in %s" % (pointer, schema_path))
            continue
        if listed != names:
            failures.append("%s: the schema lists %s, the program writes %s\n  the schema's line: %s"
                            % (pointer, listed, names, json.dumps({"enum": names})))
    for failure in failures:
        print(failure)
    if not lines:
        failures.append("no tables")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
