"""The world's keyring (Secret Service on its private session bus), read as the program's own
keychain layer stores items: one item per key, its attributes naming the key ("user") and the
service ("server")."""

import os


def items(env):
    """Every item of every collection: [{"label", "attributes", "secret"}]; the secret as bytes."""
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = env["DBUS_SESSION_BUS_ADDRESS"]
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import GLib, Secret

    service = Secret.Service.get_sync(Secret.ServiceFlags.OPEN_SESSION | Secret.ServiceFlags.LOAD_COLLECTIONS, None)
    found = []
    for collection in service.get_collections() or []:
        collection.load_items_sync(None)
        for item in collection.get_items() or []:
            try:
                item.load_secret_sync(None)
            except GLib.Error:
                continue  # deleted since the listing (the program clears items while we read)
            secret = item.get_secret()
            found.append({
                "label": item.get_label(),
                "attributes": dict(item.get_attributes()),
                "secret": bytes(secret.get()) if secret else b"",
            })
    return found


def item_for_key(env, key):
    return next((item for item in items(env) if item["attributes"].get("user") == key), None)
