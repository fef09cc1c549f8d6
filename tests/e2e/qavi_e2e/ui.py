"""The program's window as the accessibility bus (AT-SPI) shows it: widgets found by accessible name
and role, pressed, typed into and read, the way a screen reader would. Imported only once the
world's session bus is in this process's environment."""

import subprocess
import time

import pyatspi

from .world import WorldError


def _safe(call, default=None):
    try:
        return call()
    except Exception:
        return default


def role(node):
    return _safe(node.getRoleName, "")


def name(node):
    return _safe(lambda: node.name, "") or ""


def showing(node):
    states = _safe(node.getState)
    return bool(states and states.contains(pyatspi.STATE_SHOWING))


def text_of(node):
    """The node's text: its Text interface when it has one, else its accessible name."""
    text = _safe(lambda: node.queryText())
    if text is not None:
        value = _safe(lambda: text.getText(0, -1))
        if value:
            return value
    return name(node)


class App:
    def __init__(self, node):
        self.node = node

    @classmethod
    def wait(cls, pid, timeout=60, process=None):
        """The program's application object on the accessibility bus, once it shows a window; with
        `process` (its Popen), a program that ends first is reported at once with its status."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if process is not None and process.poll() is not None:
                raise WorldError(f"the program (pid {pid}) ended with status {process.returncode} before it "
                                 f"showed a window")
            desktop = pyatspi.Registry.getDesktop(0)
            for index in range(_safe(lambda: desktop.childCount, 0)):
                app = _safe(lambda: desktop.getChildAtIndex(index))
                if app is None:
                    continue
                if _safe(app.get_process_id) == pid and _safe(lambda: app.childCount, 0) > 0:
                    return cls(app)
            time.sleep(0.3)
        raise WorldError(f"the program (pid {pid}) showed no window on the accessibility bus within {timeout} s")

    def nodes(self, only_showing=True):
        """Every node under the application, breadth first; hidden subtrees are skipped."""
        _safe(self.node.clear_cache)
        pending = [self.node]
        while pending:
            node = pending.pop(0)
            yield node
            count = _safe(lambda: node.childCount, 0) or 0
            for index in range(min(count, 2000)):
                child = _safe(lambda: node.getChildAtIndex(index))
                if child is None:
                    continue
                if only_showing and child is not None and role(child) not in ("frame", "window") and not showing(child):
                    continue
                pending.append(child)

    def find_all(self, name_is=None, name_has=None, roles=None, only_showing=True):
        found = []
        for node in self.nodes(only_showing):
            if roles and role(node) not in roles:
                continue
            label = name(node)
            if name_is is not None and label != name_is:
                continue
            if name_has is not None and name_has.lower() not in label.lower():
                continue
            found.append(node)
        return found

    def wait_for(self, name_is=None, name_has=None, roles=None, timeout=30):
        what = f"{roles or 'a widget'} named {name_is!r}" if name_is is not None else f"{roles or 'a widget'} with {name_has!r}"
        deadline = time.monotonic() + timeout
        while True:
            found = self.find_all(name_is, name_has, roles)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise WorldError(f"no {what} within {timeout} s; showing: {self.describe()[:3000]}")
            time.sleep(0.3)

    def wait_for_text(self, fragment, timeout=30):
        """Waits until some showing node's name or text holds `fragment`; returns that node."""
        deadline = time.monotonic() + timeout
        while True:
            for node in self.nodes():
                if fragment.lower() in name(node).lower() or fragment.lower() in (text_of(node) or "").lower():
                    return node
            if time.monotonic() > deadline:
                raise WorldError(f"no text {fragment!r} within {timeout} s; showing: {self.describe()[:3000]}")
            time.sleep(0.3)

    def texts(self):
        return [t for t in (text_of(node) for node in self.nodes()) if t]

    def describe(self):
        return "; ".join(f"{role(node)}:{name(node)!r}" for node in self.nodes() if name(node) or role(node) in ("label", "text"))

    # ---- acting -----------------------------------------------------------------------------

    @staticmethod
    def click(node):
        """A left click at the middle of the node, by the X server's test extension (xdotool): what
        a pointer does, including a checkable button's click."""
        extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if extents.width <= 0 or extents.height <= 0:
            raise WorldError(f"{role(node)} {name(node)!r} has no area on the screen")
        x = extents.x + extents.width // 2
        y = extents.y + extents.height // 2
        # A synchronous move waits for the pointer to arrive, and waits forever when it is there
        # already (a second click on the same spot): then it only clicks.
        where = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True,
                               timeout=10).stdout
        if f"X={x}\n" in where and f"Y={y}\n" in where:
            command = ["xdotool", "click", "1"]
        else:
            command = ["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"]
        subprocess.run(command, check=True, capture_output=True, timeout=10)

    @staticmethod
    def press(node):
        """Does the node's press (or default) action: what a click or the space bar does. Checkable
        buttons only offer "toggle", which flips the state without a click: they are clicked."""
        action = node.queryAction()
        names = [action.getName(i).lower() for i in range(action.nActions)]
        if "press" not in names and role(node) in ("check box", "toggle button", "radio button"):
            App.click(node)
            return
        names = [action.getName(i).lower() for i in range(action.nActions)]
        for wanted in ("press", "click", "toggle", "activate", "jump"):
            if wanted in names:
                action.doAction(names.index(wanted))
                return
        if action.nActions:
            action.doAction(0)
            return
        raise WorldError(f"{role(node)} {name(node)!r} has no action")

    @staticmethod
    def type_into(node, value):
        editable = node.queryEditableText()
        editable.setTextContents(value)

    def press_named(self, label, roles=("push button", "check box", "toggle button", "radio button", "page tab", "link"),
                    timeout=30):
        node = self.wait_for(name_is=label, roles=roles, timeout=timeout)
        self.press(node)
        return node

    @staticmethod
    def checked(node):
        states = node.getState()
        return states.contains(pyatspi.STATE_CHECKED) or states.contains(pyatspi.STATE_PRESSED)
