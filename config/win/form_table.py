#!/usr/bin/env python3
"""Writes the Win32 window's control table from the Designer form.

Usage: form_table.py FORM.ui OUTPUT.h

The form is the one layout of the configuration window: the Qt face loads it
through uic, the Win32 face gets this table of it at build time, so a control
moved in Designer moves in both. Every control keeps its object name, class,
place (panel coordinates; a group box's controls are placed on its panel),
text, items, initial choice and state; the menus keep their names and texts.
"""
import sys
import xml.etree.ElementTree as ET

KINDS = {
    "QLabel": "kLabel",
    "QLineEdit": "kEdit",
    "QComboBox": "kComboBox",
    "QListWidget": "kListBox",
    "QPushButton": "kButton",
    "QCheckBox": "kCheckBox",
    "QRadioButton": "kRadioButton",
    "QGroupBox": "kGroupBox",
    "QFrame": "kPanel",
}


def wide(text):
    """A C++ wide string literal; what is not printable ASCII as \\u escapes."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch in '\\"':
            out.append("\\" + ch)
        elif 32 <= code < 127:
            out.append(ch)
        elif ch == "\n":
            out.append("\\n")
        else:
            out.append("\\u%04x" % code)
    return 'L"' + "".join(out) + '"'


def prop(widget, name):
    for p in widget.findall("property"):
        if p.get("name") == name:
            return p[0]
    return None


def text_of(widget, name):
    p = prop(widget, name)
    return p.text or "" if p is not None else None


def bool_of(widget, name, default):
    p = prop(widget, name)
    return default if p is None else p.text == "true"


def rect_of(widget):
    r = prop(widget, "geometry")
    if r is None:
        raise SystemExit("form_table: %s has no geometry" % widget.get("name"))
    return [int(r.find(k).text) for k in ("x", "y", "width", "height")]


def items_of(widget):
    return [i.find("property/string").text or "" for i in widget.findall("item")]


def main():
    form, output = sys.argv[1], sys.argv[2]
    root = ET.parse(form).getroot()
    window = root.find("widget")
    central = next(w for w in window.findall("widget") if w.get("class") == "QWidget")
    size = prop(central, "minimumSize")
    width, height = int(size.find("width").text), int(size.find("height").text)
    title = text_of(window, "windowTitle")

    controls = []  # (name, parent, kind, rect, text, items, index, visible, enabled, checked, extra)

    def walk(widget, parent, dx, dy):
        for w in widget.findall("widget"):
            cls, name = w.get("class"), w.get("name")
            if cls not in KINDS:
                raise SystemExit("form_table: %s of class %s has no Win32 control" % (name, cls))
            x, y, cw, ch = rect_of(w)
            text = text_of(w, "title" if cls == "QGroupBox" else "text") or ""
            index = prop(w, "currentIndex")
            index = int(index.text) if index is not None else (0 if cls == "QComboBox" else -1)
            items = items_of(w)
            if cls == "QComboBox" and not items:
                index = -1
            controls.append(dict(
                name=name, parent=parent, kind=KINDS[cls], rect=(x + dx, y + dy, cw, ch),
                text=text, items=items, index=index,
                visible=bool_of(w, "visible", True), enabled=bool_of(w, "enabled", True),
                checked=bool_of(w, "checked", False), editable=bool_of(w, "editable", False),
                word_wrap=bool_of(w, "wordWrap", False)))
            if cls == "QFrame":
                walk(w, name, 0, 0)
            elif cls == "QGroupBox":
                # Its controls stand on its panel, over the box.
                walk(w, parent, x + dx, y + dy)

    walk(central, "", 0, 0)

    # Menus: the bar's top-level menus in order, each with its actions.
    actions = {a.get("name"): text_of(a, "text") for a in window.iter("action")}
    menubar = next(w for w in window.findall("widget") if w.get("class") == "QMenuBar")
    menus = {m.get("name"): m for m in menubar.findall("widget") if m.get("class") == "QMenu"}
    menu_rows = []
    for top in menubar.findall("addaction"):
        m = menus[top.get("name")]
        menu_rows.append((m.get("name"), "", text_of(m, "title")))
        for a in m.findall("addaction"):
            menu_rows.append((a.get("name"), m.get("name"), actions[a.get("name")]))

    lines = [
        "// Made by config/win/form_table.py from config/mainform.ui: do not edit.",
        "#pragma once",
        "",
        '#include "config/win/form.h"',
        "",
        "namespace vyr::win {",
        "",
        "inline constexpr int kFormWidth = %d;" % width,
        "inline constexpr int kFormHeight = %d;" % height,
        "inline constexpr const wchar_t* kFormTitle = %s;" % wide(title),
        "",
    ]
    for c in controls:
        if c["items"]:
            lines.append("inline constexpr const wchar_t* kItems_%s[] = {%s};" % (
                c["name"], ", ".join(wide(i) for i in c["items"])))
    lines.append("")
    lines.append("inline constexpr FormControl kFormControls[] = {")
    for c in controls:
        items = "kItems_%s, %d" % (c["name"], len(c["items"])) if c["items"] else "nullptr, 0"
        lines.append('    {"%s", "%s", ControlKind::%s, {%d, %d, %d, %d}, %s, %s, %d, %s, %s, %s, %s, %s},' % (
            c["name"], c["parent"], c["kind"], *c["rect"], wide(c["text"]), items, c["index"],
            *("true" if c[k] else "false" for k in ("visible", "enabled", "checked", "editable", "word_wrap"))))
    lines.append("};")
    lines.append("")
    lines.append("inline constexpr FormMenu kFormMenus[] = {")
    for name, parent, text in menu_rows:
        lines.append('    {"%s", "%s", %s},' % (name, parent, wide(text)))
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace vyr::win")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
