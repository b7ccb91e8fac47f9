'''BlueZ stand-in for the tests of the Bluetooth LE kit and link.

The bluez5 template of python-dbusmock, extended with what a peripheral needs of BlueZ: the LE advertising
manager and the GATT manager on each adapter. Registered advertisements and applications are read back from
their owner as BlueZ does, notifications (PropertiesChanged of a characteristic's Value) are recorded with the
connections of the centrals they reach (every central connected when BlueZ takes them), and the test plays the
remote central through the org.bluez.Mock methods below. GetState() returns everything recorded
as one JSON text.
'''

import json

import dbus
import dbus.service

from dbusmock import mockobject
from dbusmock.templates import bluez5

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = bluez5.SYSTEM_BUS
IS_OBJECT_MANAGER = bluez5.IS_OBJECT_MANAGER

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
ADV_MANAGER_IFACE = 'org.bluez.LEAdvertisingManager1'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADV_IFACE = 'org.bluez.LEAdvertisement1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'

STATE = {
    'advertisements': {},   # path -> properties read back from the owner
    'applications': {},     # path -> {'services': [...], 'characteristics': [...]}
    'notifications': [],    # [characteristic uuid, [bytes], [the connections it reached]]
    'connections': 0,       # centrals' connections so far, numbered from 1
    'writes': [],           # [uuid, 'ok' or error name]
    'reads': [],            # [uuid, [bytes] or error name]
    'notify_calls': [],     # [uuid, method, 'ok' or error name]
    'events': [],           # register/unregister calls in order
    'errors': [],
}
OWNERS = {}  # object path of a registered object -> bus name of its owner
CONNECTED = {}  # object path of a connected central -> the number of its connection


def plain(value):
    '''D-Bus values as JSON-ready Python values.'''
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, 'signature', None) == 'y':
            return [int(b) for b in value]
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    return value


def find_characteristic(uuid):
    for app_path, app in STATE['applications'].items():
        for char in app['characteristics']:
            if char['uuid'].lower() == uuid.lower():
                return OWNERS[app_path], char['path']
    raise dbus.exceptions.DBusException('no characteristic ' + uuid, name='org.bluez.Mock.NoSuchCharacteristic')


def on_characteristic_changed(app_path, uuid_of):
    def handler(iface, changed, _invalidated, path=None):
        if iface == CHAR_IFACE and 'Value' in changed and path in uuid_of:
            STATE['notifications'].append([uuid_of[path], plain(changed['Value']), sorted(CONNECTED.values())])
    return handler


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender')
def RegisterAdvertisement(adapter, path, _options, sender=None):
    if path in STATE['advertisements']:
        raise dbus.exceptions.DBusException('already registered', name='org.bluez.Error.AlreadyExists')
    STATE['advertisements'][path] = None
    OWNERS[path] = sender
    STATE['events'].append('RegisterAdvertisement')

    def read(props):
        if path in STATE['advertisements']:
            STATE['advertisements'][path] = plain(props)

    adapter.connection.call_async(sender, path, PROPS_IFACE, 'GetAll', 's', [ADV_IFACE], read,
                                  lambda e: STATE['errors'].append(str(e)))


@dbus.service.method(ADV_MANAGER_IFACE, in_signature='o', out_signature='')
def UnregisterAdvertisement(_adapter, path):
    if path not in STATE['advertisements']:
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    del STATE['advertisements'][path]
    STATE['events'].append('UnregisterAdvertisement')


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='oa{sv}', out_signature='', sender_keyword='sender')
def RegisterApplication(adapter, path, _options, sender=None):
    if path in STATE['applications']:
        raise dbus.exceptions.DBusException('already registered', name='org.bluez.Error.AlreadyExists')
    STATE['applications'][path] = {'services': [], 'characteristics': []}
    OWNERS[path] = sender
    STATE['events'].append('RegisterApplication')

    def read(objects):
        app = {'services': [], 'characteristics': []}
        uuid_of = {}
        for obj_path, ifaces in objects.items():
            if SERVICE_IFACE in ifaces:
                props = plain(ifaces[SERVICE_IFACE])
                app['services'].append({'path': str(obj_path), 'uuid': props['UUID'], 'primary': props['Primary']})
            if CHAR_IFACE in ifaces:
                props = plain(ifaces[CHAR_IFACE])
                app['characteristics'].append({'path': str(obj_path), 'uuid': props['UUID'],
                                               'service': props['Service'], 'flags': props['Flags']})
                uuid_of[str(obj_path)] = props['UUID']
        if path in STATE['applications']:
            STATE['applications'][path] = app
            adapter.connection.add_signal_receiver(on_characteristic_changed(path, uuid_of),
                                                   signal_name='PropertiesChanged', dbus_interface=PROPS_IFACE,
                                                   bus_name=sender, path_keyword='path')

    adapter.connection.call_async(sender, path, OM_IFACE, 'GetManagedObjects', '', [], read,
                                  lambda e: STATE['errors'].append(str(e)))


@dbus.service.method(GATT_MANAGER_IFACE, in_signature='o', out_signature='')
def UnregisterApplication(_adapter, path):
    if path not in STATE['applications']:
        raise dbus.exceptions.DBusException('not registered', name='org.bluez.Error.DoesNotExist')
    del STATE['applications'][path]
    STATE['events'].append('UnregisterApplication')


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='s')
def AddLEAdapter(self, device_name, system_name):
    '''An adapter (bluez5's AddAdapter) that also offers the advertising and GATT managers.'''
    path = bluez5.AddAdapter(self, device_name, system_name)
    adapter = mockobject.objects[path]
    # Entered directly in the mock's method table (not through AddMethods) so that dbus-python passes the
    # caller's bus name, which the managers need to read the registered objects back.
    for fn in (RegisterAdvertisement, UnregisterAdvertisement, RegisterApplication, UnregisterApplication):
        adapter.methods.setdefault(fn._dbus_interface, {})[fn.__name__] = (
            fn._dbus_in_signature, fn._dbus_out_signature, '', fn)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='ssb', out_signature='s')
def SetCentralConnected(self, device_name, address, connected):
    '''A remote central connects to (or leaves) the adapter; each connection gets the next number.'''
    path = '/org/bluez/' + device_name + '/dev_' + address.replace(':', '_').upper()
    if path not in mockobject.objects:
        bluez5.AddDevice(self, device_name, address, 'central')
    if connected and path not in CONNECTED:
        STATE['connections'] += 1
        CONNECTED[path] = STATE['connections']
    elif not connected:
        CONNECTED.pop(path, None)
    device = mockobject.objects[path]
    device.connected = bool(connected)
    device.props['org.bluez.Device1']['Connected'] = dbus.Boolean(connected, variant_level=1)
    device.EmitSignal(PROPS_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        'org.bluez.Device1', {'Connected': dbus.Boolean(connected, variant_level=1)}, []])
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sayqo', out_signature='')
def WriteCharacteristic(self, uuid, value, mtu, device):
    '''The central writes to a characteristic of a registered application (answer recorded in "writes").'''
    owner, path = find_characteristic(uuid)
    options = {'mtu': dbus.UInt16(mtu), 'device': dbus.ObjectPath(device), 'type': 'command'}
    self.connection.call_async(owner, path, CHAR_IFACE, 'WriteValue', 'aya{sv}',
                               [dbus.Array(value, signature='y'), options],
                               lambda: STATE['writes'].append([uuid, 'ok']),
                               lambda e: STATE['writes'].append([uuid, e.get_dbus_name()]))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def ReadCharacteristic(self, uuid):
    owner, path = find_characteristic(uuid)
    self.connection.call_async(owner, path, CHAR_IFACE, 'ReadValue', 'a{sv}', [{}],
                               lambda v: STATE['reads'].append([uuid, plain(v)]),
                               lambda e: STATE['reads'].append([uuid, e.get_dbus_name()]),
                               byte_arrays=False)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def CallNotify(self, uuid, method):
    '''StartNotify or StopNotify on a characteristic, as BlueZ does when a central subscribes.'''
    owner, path = find_characteristic(uuid)
    self.connection.call_async(owner, path, CHAR_IFACE, method, '', [],
                               lambda: STATE['notify_calls'].append([uuid, method, 'ok']),
                               lambda e: STATE['notify_calls'].append([uuid, method, e.get_dbus_name()]))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def GetState(_self):
    return json.dumps(STATE)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def ClearNotifications(_self):
    STATE['notifications'] = []


def load(mock, parameters):
    bluez5.load(mock, parameters)
