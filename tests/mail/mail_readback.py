"""Reads mail back as a standard mail program does, with Python's mailbox
and email packages, and writes what it found as files for the C++ tests to
compare.

  mail_readback.py mbox FILE OUT      OUT/N.msg (">From" unescaped once,
                                      as mboxrd readers do), OUT/N.from
  mail_readback.py maildir DIR OUT    OUT/N.msg, OUT/N.subdir, in name order
  mail_readback.py parse FILE OUT     the header fields and decoded body; of
                                      a multipart message the text part and
                                      OUT/partN.{name,type,disposition,data}
Every run writes OUT/count (messages found) last.
"""
import email
import email.policy
import mailbox
import os
import re
import sys

FROM_ESCAPED = re.compile(rb"^>+From ")


def unescape_mboxrd(data):
    lines = data.splitlines(keepends=True)
    return b"".join(l[1:] if FROM_ESCAPED.match(l) else l for l in lines)


def write(out, name, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(os.path.join(out, name), mode) as f:
        f.write(data)


def read_mbox(path, out):
    box = mailbox.mbox(path, create=False)
    n = 0
    for n, key in enumerate(box.keys(), 1):
        write(out, "%d.msg" % n, unescape_mboxrd(box.get_bytes(key)))
        write(out, "%d.from" % n, box.get_message(key).get_from())
    return n


def read_maildir(path, out):
    box = mailbox.Maildir(path, factory=None, create=False)
    n = 0
    for n, key in enumerate(sorted(box.keys()), 1):
        write(out, "%d.msg" % n, box.get_bytes(key))
        write(out, "%d.subdir" % n, box.get_message(key).get_subdir())
    return n


def address_of(a):
    return "%s@%s" % (a.username, a.domain)


def parse(path, out):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    write(out, "subject", str(msg["Subject"] or ""))
    sender = msg["From"]
    write(out, "from_name", sender.addresses[0].display_name if sender and sender.addresses else "")
    write(out, "from_addr", address_of(sender.addresses[0]) if sender and sender.addresses else "")
    to = msg["To"]
    write(out, "to", "\n".join("%s|%s" % (a.display_name, address_of(a)) for a in to.addresses) if to else "")
    date = msg["Date"]
    write(out, "date", "%d" % date.datetime.timestamp() if date is not None and date.datetime else "")
    write(out, "message_id", str(msg["Message-ID"] or ""))
    write(out, "cte", str(msg["Content-Transfer-Encoding"] or ""))
    text = msg
    defects = list(msg.defects)
    if msg.is_multipart():
        # The text first, then each attachment: its name, type and bytes.
        parts = list(msg.iter_parts())
        text = parts[0]
        write(out, "parts", str(len(parts)))
        write(out, "cte", str(text["Content-Transfer-Encoding"] or ""))
        write(out, "content_type", msg.get_content_type())
        for i, part in enumerate(parts[1:], 1):
            write(out, "part%d.name" % i, part.get_filename() or "")
            write(out, "part%d.type" % i, part.get_content_type())
            write(out, "part%d.disposition" % i, part.get_content_disposition() or "")
            write(out, "part%d.data" % i, part.get_payload(decode=True))
        for part in parts:
            defects += list(part.defects)
    write(out, "body", text.get_content().encode("utf-8", "surrogateescape"))
    for name in msg.keys():
        defects += list(getattr(msg[name], "defects", []))
    write(out, "defects", "\n".join(type(d).__name__ for d in defects))
    return 1


def main():
    kind, path, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    count = {"mbox": read_mbox, "maildir": read_maildir, "parse": parse}[kind](path, out)
    write(out, "count", str(count))


if __name__ == "__main__":
    main()
