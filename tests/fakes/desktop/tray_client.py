#!/usr/bin/python3
"""Acts as the tray host toward a StatusNotifierItem: reads its properties and menu, clicks.

Usage: tray_client.py SERVICE props | menu | activate | click LABEL
Prints JSON. SERVICE is the item's bus name as registered with the watcher."""
import json
import sys

from gi.repository import Gio, GLib

svc, what = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args, ret):
    return bus.call_sync(svc, path, iface, method, args, GLib.VariantType(ret) if ret else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def prop(name):
    r = call('/StatusNotifierItem', 'org.freedesktop.DBus.Properties', 'Get',
             GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', name)), '(v)')
    return r.unpack()[0]


def menu_path():
    return prop('Menu')


def layout():
    r = call(menu_path(), 'com.canonical.dbusmenu', 'GetLayout', GLib.Variant('(iias)', (0, -1, [])), '(u(ia{sv}av))')
    rev, (rid, props, children) = r.unpack()
    out = []
    for c in children:
        cid, cprops, _ = c
        out.append({'id': cid, **cprops})
    return out


if what == 'props':
    pix = prop('IconPixmap')
    print(json.dumps({'ToolTip': prop('ToolTip')[2], 'ItemIsMenu': prop('ItemIsMenu'),
                      'IconSizes': [[w, h, len(d)] for w, h, d in pix], 'Title': prop('Title')}))
elif what == 'menu':
    print(json.dumps(layout()))
elif what == 'activate':
    call('/StatusNotifierItem', 'org.kde.StatusNotifierItem', 'Activate', GLib.Variant('(ii)', (0, 0)), None)
    print('true')
elif what == 'click':
    label = sys.argv[3]
    for it in layout():
        if it.get('label', '').replace('__', '_') == label:
            call(menu_path(), 'com.canonical.dbusmenu', 'Event',
                 GLib.Variant('(isvu)', (it['id'], 'clicked', GLib.Variant('i', 0), 0)), None)
            print('true')
            break
    else:
        print('false')
