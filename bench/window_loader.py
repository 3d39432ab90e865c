#!/usr/bin/python3
"""The reference of bench/window.bench.mjs: a bare WebKitGTK 4.1 window that loads one address."""
import sys

import gi
gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import Gtk, WebKit2

win = Gtk.Window(title='bare')
win.set_default_size(1100, 750)
view = WebKit2.WebView()
win.add(view)
win.connect('destroy', Gtk.main_quit)
view.load_uri(sys.argv[1])
win.show_all()
Gtk.main()
