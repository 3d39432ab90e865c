#!/usr/bin/python3
"""Session-bus stand-ins for the desktop tests: a StatusNotifierWatcher (with or without a
registered host), org.freedesktop.Notifications and org.freedesktop.FileManager1.

Usage: bus_fakes.py LOG [--host|--no-host] [--no-watcher] [--no-filemanager] [--slow-filemanager]
Every call is appended to LOG as one JSON line. Written from the freedesktop interface
descriptions; runs until killed."""
import json
import sys

from gi.repository import Gio, GLib

log_path = sys.argv[1]
flags = set(sys.argv[2:])


def record(**kw):
    with open(log_path, 'a') as f:
        f.write(json.dumps(kw) + '\n')


WATCHER = '''<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>'''
NOTIFY = '''<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>'''
FILEMANAGER = '''<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>'''

items = []
state = {'host': '--host' in flags, 'next': 1}


def watcher_call(conn, sender, path, iface, method, params, inv):
    if method == 'RegisterStatusNotifierItem':
        svc = params.unpack()[0]
        items.append(sender if svc.startswith('/') else svc)
        record(call='RegisterStatusNotifierItem', service=svc, sender=sender, host=state['host'])
        inv.return_value(None)
        conn.emit_signal(None, path, iface, 'StatusNotifierItemRegistered', GLib.Variant('(s)', (svc,)))
    elif method == 'RegisterStatusNotifierHost':
        state['host'] = True
        inv.return_value(None)
        conn.emit_signal(None, path, iface, 'StatusNotifierHostRegistered', None)


def watcher_prop(conn, sender, path, iface, name):
    if name == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', state['host'])
    if name == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    return GLib.Variant('i', 0)


def notify_call(conn, sender, path, iface, method, params, inv):
    if method == 'Notify':
        app, rid, icon, summary, body, actions, hints, timeout = params.unpack()
        record(call='Notify', app=app, summary=summary, body=body)
        state['next'] += 1
        inv.return_value(GLib.Variant('(u)', (state['next'],)))
    else:
        inv.return_value(GLib.Variant('(as)', (['body'],)))


def fm_call(conn, sender, path, iface, method, params, inv):
    uris, startup = params.unpack()
    record(call=method, uris=uris)
    if '--slow-filemanager' in flags:
        GLib.timeout_add(20000, lambda: (inv.return_value(None), False)[1])
        return
    inv.return_value(None)


def own(conn, name, xml, path, call, prop=None):
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    conn.register_object(path, node.interfaces[0], call, prop, None)
    Gio.bus_own_name_on_connection(conn, name, Gio.BusNameOwnerFlags.NONE, None, None)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
if '--no-watcher' not in flags:
    own(bus, 'org.kde.StatusNotifierWatcher', WATCHER, '/StatusNotifierWatcher', watcher_call, watcher_prop)
own(bus, 'org.freedesktop.Notifications', NOTIFY, '/org/freedesktop/Notifications', notify_call)
if '--no-filemanager' not in flags:
    own(bus, 'org.freedesktop.FileManager1', FILEMANAGER, '/org/freedesktop/FileManager1', fm_call)
record(call='ready')
GLib.MainLoop().run()
