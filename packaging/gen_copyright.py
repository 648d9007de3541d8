#!/usr/bin/env python3
"""Writes the package's machine-readable copyright file (DEP-5) to standard output.

/usr/bin/quon-ssh carries four kinds of code: our own, the header-only nlohmann/json library
compiled into it, libssh2 linked in as a static library, and the page, a bundle built from the npm
packages of ui/package-lock.json that the page depends on at run time (the production dependencies
and everything they pull in), plus the small runtime helpers that Vite and its Vue plug-in put into
every bundle. Each of those gets a paragraph with its holders and licence: the npm packages' read
from the installed package itself (ui/node_modules/*/package.json and its licence file), libssh2's
from the copyright file of the Debian source package it was built from, which
packaging/libssh2/build_libssh2.sh keeps beside the library.

A licence this script has no text for stops it: a new dependency under a new licence has to be
looked at by a person, not dropped from the file.

usage: gen_copyright.py UI_DIR LIBSSH2_PREFIX
"""
import json
import os
import re
import subprocess
import sys

# npm (SPDX) names to the short names Debian uses, with the text of each.
SPDX_TO_DEBIAN = {
    "MIT": "Expat",
    "BSD-2-Clause": "BSD-2-clause",
    "BSD-3-Clause": "BSD-3-clause",
    "ISC": "ISC",
    "Apache-2.0": "Apache-2.0",
    "0BSD": "0BSD",
}

LICENSE_TEXTS = {
    "Expat": """\
Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in
all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
THE SOFTWARE.""",
    "BSD-2-clause": """\
Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions are met:

1. Redistributions of source code must retain the above copyright notice,
   this list of conditions and the following disclaimer.
2. Redistributions in binary form must reproduce the above copyright notice,
   this list of conditions and the following disclaimer in the documentation
   and/or other materials provided with the distribution.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE
ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE
LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR
CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF
SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS
INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN
CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE)
ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
POSSIBILITY OF SUCH DAMAGE.""",
    "BSD-3-clause": """\
Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions are met:

1. Redistributions of source code must retain the above copyright notice,
   this list of conditions and the following disclaimer.
2. Redistributions in binary form must reproduce the above copyright notice,
   this list of conditions and the following disclaimer in the documentation
   and/or other materials provided with the distribution.
3. Neither the name of the copyright holder nor the names of its
   contributors may be used to endorse or promote products derived from this
   software without specific prior written permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE
ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE
LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR
CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF
SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS
INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN
CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE)
ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
POSSIBILITY OF SUCH DAMAGE.""",
    "ISC": """\
Permission to use, copy, modify, and/or distribute this software for any
purpose with or without fee is hereby granted, provided that the above
copyright notice and this permission notice appear in all copies.

THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.""",
    "0BSD": """\
Permission to use, copy, modify, and/or distribute this software for any
purpose with or without fee is hereby granted.

THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.""",
    "Apache-2.0": """\
Licensed under the Apache License, Version 2.0 (the "License"); you may not
use this file except in compliance with the License.

On Debian systems, the complete text of the Apache License, Version 2.0 can be
found in "/usr/share/common-licenses/Apache-2.0".""",
    "LicenseRef-proprietary": """\
No licence has been granted for the Quon SSH code and artwork; all rights are
reserved by the Quon SSH developers.""",
}

# Build tools whose runtime helpers end up inside every bundle they make.
BUNDLE_HELPERS = {
    "vite": "its module preload helper",
    "@vitejs/plugin-vue": "its component export helper",
}

# Debian's short names in libssh2's copyright file to ours.
LIBSSH2_LICENSES = {"BSD3": "BSD-3-clause", "BSD-3-clause": "BSD-3-clause", "ISC": "ISC"}

LICENSE_FILES = ("LICENSE", "LICENSE.md", "LICENSE.txt", "LICENCE", "LICENCE.md", "license",
                 "license.md", "LICENSE-MIT", "LICENSE-MIT.txt")


def fail(msg):
    print(f"gen_copyright: {msg}", file=sys.stderr)
    sys.exit(1)


def runtime_packages(lock):
    """The lock file's packages that the page needs at run time: everything npm would install
    without the development dependencies."""
    out = []
    for path, meta in lock["packages"].items():
        if not path or meta.get("dev") or meta.get("devOptional") or meta.get("link"):
            continue
        out.append(path)
    return sorted(out, key=lambda p: p.split("node_modules/")[-1])


def holders(pkg_dir, meta):
    """Copyright lines of the package's licence file; its author when the file names none."""
    lines = []
    for name in LICENSE_FILES:
        f = os.path.join(pkg_dir, name)
        if not os.path.isfile(f):
            continue
        with open(f, encoding="utf-8", errors="replace") as fh:
            for line in fh:
                s = line.strip()
                if re.match(r"(?i)^copyright\b", s) and re.search(r"\d{4}|\(c\)|©", s):
                    s = re.sub(r"(?i)^copyright\s*(\(c\)|©)?\s*", "", s).strip()
                    s = re.sub(r"(?i)^(\(c\)|©)\s*", "", s).strip()
                    if s and s not in lines:
                        lines.append(s)
        break
    if lines:
        return lines
    author = meta.get("author")
    if isinstance(author, dict):
        author = author.get("name")
    if isinstance(author, str) and author.strip():
        return [author.strip()]
    return [f"the authors of {meta.get('name', os.path.basename(pkg_dir))}"]


def license_of(meta, name):
    lic = meta.get("license")
    if isinstance(lic, dict):
        lic = lic.get("type")
    if not lic and isinstance(meta.get("licenses"), list) and meta["licenses"]:
        lic = meta["licenses"][0].get("type")
    if not isinstance(lic, str) or not lic:
        fail(f"{name} names no licence in its package.json")
    lic = lic.strip("()")
    # An "A OR B" choice: we take the first we know, as the package allows.
    choices = [c.strip() for c in lic.split(" OR ")]
    for c in choices:
        if c in SPDX_TO_DEBIAN:
            return SPDX_TO_DEBIAN[c]
    fail(f"{name} is under {lic}, which this script has no text for: add it after a look")


def paragraph(files, copyright_lines, license_name, comment=None):
    out = [f"Files: {files}", "Copyright: " + copyright_lines[0]]
    out += [" " + line for line in copyright_lines[1:]]
    out.append(f"License: {license_name}")
    if comment:
        out.append(f"Comment: {comment}")
    return "\n".join(out)


def license_paragraph(name):
    body = []
    for line in LICENSE_TEXTS[name].split("\n"):
        body.append(" " + line if line else " .")
    return f"License: {name}\n" + "\n".join(body)


def nlohmann_version():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "nlohmann-json3-dev"],
                       capture_output=True, text=True)
    return r.stdout.strip().split("-")[0] if r.returncode == 0 else "3"


def libssh2_paragraphs(prefix):
    """libssh2's paragraphs, from the machine-readable copyright file of the Debian source package
    the library was built from (its debian/ folder is not in the library, so not here)."""
    path = os.path.join(prefix, "share", "doc", "libssh2", "copyright")
    if not os.path.isfile(path):
        fail(f"{path} is missing: give the prefix packaging/libssh2/build_libssh2.sh prints")
    try:
        with open(os.path.join(prefix, "VERSION"), encoding="utf-8") as f:
            version = f.read().split()[1]
    except (OSError, IndexError):
        fail(f"{prefix}/VERSION is missing or empty")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    out = []
    for para in re.split(r"\n\s*\n", text):
        m = re.match(r"Files:\s*(.+)", para)
        if not m:
            continue
        files = m.group(1).split()
        if all(f.startswith("debian/") for f in files):
            continue
        holders_m = re.search(r"^Copyright:(.*(?:\n[ \t].*)*)", para, re.M)
        license_m = re.search(r"^License:\s*(\S+)", para, re.M)
        if not holders_m or not license_m:
            fail(f"libssh2's copyright paragraph for {m.group(1)} has no Copyright or License")
        lines = [re.sub(r"^\((c|C)\)\s*", "", l.strip()) for l in holders_m.group(1).split("\n")]
        lines = [l for l in lines if l]
        lic = LIBSSH2_LICENSES.get(license_m.group(1))
        if not lic:
            fail(f"libssh2 is partly under {license_m.group(1)}, which this script has no text for")
        out.append((" ".join(f"libssh2/{f}" for f in files), lines, lic))
    if not out:
        fail(f"{path} has no paragraph for libssh2's own files")
    comment = (f"libssh2 {version} (Debian 13's source package), built by"
               " packaging/libssh2/build_libssh2.sh and linked into /usr/bin/quon-ssh as a static"
               " library.")
    # The comment once, on the paragraph of the library's own files.
    return [(files, lines, lic, comment if i == 0 else None)
            for i, (files, lines, lic) in enumerate(out)]


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_copyright.py UI_DIR LIBSSH2_PREFIX")
    ui = sys.argv[1]
    with open(os.path.join(ui, "package-lock.json")) as f:
        lock = json.load(f)

    paras = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: Quon SSH\n"
        "Comment: /usr/bin/quon-ssh carries the Quon SSH code, the nlohmann/json library\n"
        " compiled in from its headers, the libssh2 library linked in statically, and\n"
        " the page, which is built from the npm packages listed below\n"
        " (ui/package-lock.json, run-time dependencies only) and embedded into the\n"
        " binary.",
        paragraph("*", ["Quon SSH developers"], "LicenseRef-proprietary",
                  "The Quon SSH code, page and icon."),
        paragraph("nlohmann/*", ["2013-2022 Niels Lohmann", "2009 Florian Loitsch",
                                 "2008-2009 Bjoern Hoehrmann <bjoern@hoehrmann.de>"], "Expat",
                  f"nlohmann/json {nlohmann_version()} (Debian package nlohmann-json3-dev),"
                  " header-only, compiled into /usr/bin/quon-ssh."),
    ]
    used = {"LicenseRef-proprietary", "Expat"}
    for files, lines, lic, comment in libssh2_paragraphs(sys.argv[2]):
        paras.append(paragraph(files, lines, lic, comment))
        used.add(lic)

    entries = [(p, None) for p in runtime_packages(lock)]
    entries += [(f"node_modules/{name}", why) for name, why in BUNDLE_HELPERS.items()]
    for path, helper in entries:
        pkg_dir = os.path.join(ui, path)
        manifest = os.path.join(pkg_dir, "package.json")
        if not os.path.isfile(manifest):
            fail(f"{path} is in the lock file but not installed (run npm ci in ui/)")
        with open(manifest, encoding="utf-8") as f:
            meta = json.load(f)
        name = path.split("node_modules/")[-1]
        if meta.get("name") and meta["name"] != name:
            name += f" (published as {meta['name']})"
        lic = license_of(meta, name)
        used.add(lic)
        if helper:
            comment = f"{name} {meta.get('version', '')}: only {helper}, which the build puts into the page."
        else:
            comment = f"{name} {meta.get('version', '')}, in the page's run-time dependencies."
        paras.append(paragraph(f"ui/{path}/*", holders(pkg_dir, meta), lic, comment))

    for name in sorted(used):
        paras.append(license_paragraph(name))
    sys.stdout.write("\n\n".join(paras) + "\n")


if __name__ == "__main__":
    main()
