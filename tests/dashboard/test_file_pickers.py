"""The file input and its readers against a fake browser and a fake kernel.

The fake browser answers every read request the way the widget's script does in the view
holding the pick: with pieces of at most 2 MiB, each an "upload" call carrying one buffer
and the request's number.  The answers wait in the fake kernel's queue until the reader
pumps it, as real widget messages do.  ``Browser.views`` adds the words of other views
(``answers``) before the holder's pieces.
"""

import asyncio
import concurrent.futures
import io
import sys
import types

import pytest

from quorix.dashboard.custom_widgets import file_pickers
from quorix.dashboard.custom_widgets.file_pickers import ClientSideFile, QuorixFileInput
from quorix.exceptions import FileChangedError, QuorixException

MIB = 1024 * 1024


class FakeQueue(list):
    def empty(self):
        return not self


class FakeKernel:
    """A kernel that queues its requests (``msg_queue``) and dispatches one per iteration."""

    def __init__(self):
        self._parent_ident = b"cell"
        self._parent_header = {"header": {"msg_id": "cell"}}
        self.msg_queue = FakeQueue()

    def set_parent(self, ident, parent):
        self._parent_ident, self._parent_header = ident, parent

    async def do_one_iteration(self):
        self.msg_queue.pop(0)()


class FakeShell:
    def __init__(self, kernel):
        self.kernel = kernel
        self.display_pub = types.SimpleNamespace(parent_header={"msg_id": "cell"})

    def set_parent(self, parent):
        self.display_pub.parent_header = parent


class Browser(QuorixFileInput):
    """A file input whose browser side holds ``contents`` and answers from ``kernel``'s queue."""

    def __init__(self, kernel, contents, **kwargs):
        super().__init__(**kwargs)
        self.kernel, self.contents, self.sent, self.answer = kernel, contents, [], True
        self.file_info = [{"name": "f%d.csv" % i, "size": len(c), "lastModified": 0, "type": "text/csv"}
                          for i, c in enumerate(contents)]

        self.views = []  # the answers of the other views, each a function of the request

    def deliver(self, content, buffer=None):
        """Queue one "upload" call of the browser, with one buffer or none (a view's word)."""
        self.kernel.msg_queue.append(lambda: self._handle_event(
            None, {"event": "upload", "data": content}, [] if buffer is None else [buffer]))

    def send(self, content, buffers=None):
        self.sent.append(content)
        if content["method"] != "read":
            return
        request = content["args"][0]
        for view in self.views:
            for answer in view(request):
                self.deliver(*answer)
        if not self.answer:
            return
        data = self.contents[request["file_index"]]
        offset, todo = request["offset"], request["length"]
        while todo > 0:
            n = min(todo, 2 * MIB)
            piece = {"id": request["id"], "request": request["request"], "file_index": request["file_index"],
                     "offset": offset, "length": n}
            self.deliver(piece, memoryview(data[offset:offset + n]))
            offset, todo = offset + n, todo - n


@pytest.fixture
def kernel(monkeypatch):
    """A fake notebook shell and kernel."""
    k = FakeKernel()
    shell = FakeShell(k)
    monkeypatch.setattr(file_pickers, "get_ipython", lambda: shell)
    k.shell = shell
    return k


def off_loop(func, *args):
    """Run ``func`` in a thread without an event loop (as the reader runs outside a kernel)."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(func, *args).result()


def test_whole_file_arrives_in_pieces_of_two_mib(kernel):
    data = bytes(range(256)) * (5 * MIB // 256)
    widget = Browser(kernel, [data, b"abc"])
    f = widget.get_files()[0]["file_obj"]
    assert isinstance(f, io.RawIOBase) and f.readable() and f.seekable() and not f.writable()
    assert off_loop(f.read) == data
    assert widget.sent == [{"method": "read", "args": [{"file_index": 0, "offset": 0, "length": 5 * MIB,
                                                          "id": f.id, "pick": None, "request": 1}]}]
    assert f.tell() == 5 * MIB and widget.stats == [5 * MIB, 0]
    assert widget.total_progress == round(5 * MIB / (5 * MIB + 3) * 100)
    # at the end: a request of length 0, no piece, empty bytes
    assert off_loop(f.read) == b"" and widget.sent[-1]["args"][0]["length"] == 0
    f.seek(100, io.SEEK_END)
    assert off_loop(f.read) == b""
    g = widget.get_files()[1]["file_obj"]
    buffer = bytearray(10)
    assert off_loop(g.readinto, buffer) == 3 and bytes(buffer[:3]) == b"abc"
    assert widget.sent[-1]["args"][0]["length"] == 3  # only the rest is asked for


@pytest.mark.parametrize("offset, whence, expected", [
    (0, io.SEEK_END, 100), (-10, io.SEEK_END, 90), (4, io.SEEK_CUR, 9), (7, io.SEEK_SET, 7),
])
def test_seek(kernel, offset, whence, expected):
    f = Browser(kernel, [b"x" * 100]).get_files()[0]["file_obj"]
    f.seek(5)
    assert f.seek(offset, whence) == expected and f.tell() == expected


def test_bad_whence_and_negative_position(kernel):
    widget = Browser(kernel, [b"x" * 100])
    f = widget.get_files()[0]["file_obj"]
    with pytest.raises(ValueError, match="^whence 3 invalid$"):
        f.seek(2, 3)
    assert f.tell() == 0
    f.seek(-5)
    with pytest.raises(ValueError, match="negative position"):
        off_loop(f.read)
    assert widget.sent == []


def test_timeout_then_invalid_state(kernel, monkeypatch):
    widget = Browser(kernel, [b"abc"])
    widget.answer = False
    sleeps = []

    async def no_wait(seconds):
        sleeps.append(seconds)

    monkeypatch.setattr(asyncio, "sleep", no_wait)
    f = widget.get_files(timeout=0.03)[0]["file_obj"]  # a limit of 3 polls
    with pytest.raises(Exception, match="^Timeout$"):
        off_loop(f.read)
    assert sleeps == [0.01] * 3 and f.valid is False
    g = widget.get_files(timeout=0)[0]["file_obj"]
    with pytest.raises(Exception, match="^Timeout$"):
        off_loop(g.read)
    assert len(sleeps) == 3  # failed in the first poll, before any sleep
    sent = len(widget.sent)
    with pytest.raises(Exception, match="^Invalid file state$"):
        off_loop(f.read)
    assert len(widget.sent) == sent  # nothing asked for


def word(status, **more):
    """A view that answers a request with a word and no bytes ("missing", "reading", "error")."""
    return lambda request: [({"id": request["id"], "request": request["request"], "status": status, **more},)]


def stale_piece(data, request_shift=0, offset=0):
    """A view that answers with bytes of another file: for an earlier request, or at another offset."""
    return lambda request: [({"id": request["id"], "request": request["request"] + request_shift,
                              "file_index": 0, "offset": offset, "length": len(data)}, memoryview(data))]


@pytest.mark.parametrize("views, holder, timeout, expected", [
    # views that left the page or hold another pick say so; the holder's bytes are read once
    ([word("missing"), word("missing")], True, 30, b"abcdef"),
    # the leftover of an earlier request is never taken for this one
    ([stale_piece(b"OLD", request_shift=-1)], True, 30, b"abcdef"),
    # no view holds the pick: the read fails at once, not at the timeout
    ([word("missing")], False, 30, file_pickers.FILE_GONE),
    # the holder said it reads: the piece it owes is waited for up to the timeout
    ([word("missing"), word("reading")], False, 3, "Timeout"),
    ([word("reading"), word("error", message="NotReadableError")], False, 30,
     file_pickers.FILE_UNREADABLE % "NotReadableError"),
    # bytes that do not start where the read stands are refused
    ([stale_piece(b"xyz", offset=3)], False, 30, "A piece starting at byte 3 came where byte 0 was expected"),
    ([stale_piece(b"abcdefgh")], False, 30, "A piece of 8 bytes announced as 8 does not fit the 6 bytes"),
])
def test_only_the_view_holding_the_pick_is_read(kernel, monkeypatch, views, holder, timeout, expected):
    sleeps = []

    async def no_wait(seconds):
        sleeps.append(seconds)

    monkeypatch.setattr(asyncio, "sleep", no_wait)
    widget = Browser(kernel, [b"abcdef"])
    widget.file_info = [dict(widget.file_info[0], pick="p1")]
    widget.views, widget.answer = views, holder
    f = widget.get_files(timeout=timeout)[0]["file_obj"]
    if isinstance(expected, bytes):
        assert off_loop(f.read) == expected and widget.stats == [len(expected)]
        assert [m["args"][0]["pick"] for m in widget.sent] == ["p1"]
        return
    with pytest.raises(Exception) as raised:
        off_loop(f.read)
    assert str(raised.value).startswith(expected) and f.valid is False and widget.stats == [0]
    if expected in (file_pickers.FILE_GONE, file_pickers.FILE_UNREADABLE % "NotReadableError"):
        assert isinstance(raised.value, FileChangedError)
    if expected == file_pickers.FILE_GONE:  # the grace for the holder's word, far below the timeout
        assert len(sleeps) == file_pickers.MISSING_GRACE / 0.01 + 1


def test_clear_empties_the_selection_without_the_browser(kernel):
    widget = Browser(kernel, [b"abc"])
    widget.file_info = [dict(widget.file_info[0], pick="p1")]
    calls = []
    widget.on_event("change", lambda *a: calls.append(a[2]))
    version = widget.version
    widget.clear()  # the view holding the pick may be gone: nothing answers
    assert widget.file_info == [] and widget.version == version + 1 and calls == [[]]
    assert widget.sent[-1] == {"method": "clear", "args": ["p1"]}  # only that pick's view empties


def test_selection_change_while_waiting(kernel):
    widget = Browser(kernel, [b"abcdef"])
    widget.answer = False
    f = widget.get_files()[0]["file_obj"]
    f.seek(2)
    kernel.msg_queue.append(lambda: setattr(widget, "file_info", []))  # the user picks again
    with pytest.raises(FileChangedError) as raised:
        off_loop(f.read)
    assert str(raised.value) == file_pickers.FILE_CHANGED and isinstance(raised.value, QuorixException)
    with pytest.raises(Exception, match="^Invalid file state$"):
        off_loop(f.read)
    assert f.tell() == 2 and widget.version == 2


@pytest.mark.parametrize("answer, message", [
    # the user picks another file before a piece arrives
    (lambda picker, request: setattr(picker, "file_info", []), file_pickers.FILE_CHANGED),
    # the page holds the file no more (reloaded): the only view says so, REGISTER fails at once
    (lambda picker, request: picker._handle_event(None, {"event": "upload", "data": {
        "id": request["id"], "request": request["request"], "status": "missing"}}, []), file_pickers.FILE_GONE),
])
def test_the_upload_dialog_shows_a_file_it_cannot_read(kernel, demo_store, monkeypatch, answer, message):
    from quorix.dashboard.panels import RegistryPanel
    from quorix.data.local_dataset import LocalDataSet

    async def no_wait(seconds):
        pass

    monkeypatch.setattr(asyncio, "sleep", no_wait)
    panel = RegistryPanel()
    panel.show_panel()
    panel.selected_item.set_state({"v_model": 0})
    form = panel._upload_form
    picker = form["file_input_wid"]
    picker.set_state({"file_info": [{"name": "new.csv", "size": 6, "lastModified": 0, "type": "text/csv",
                                     "pick": "p1"}]})

    def browser(content, buffers=None):
        if content["method"] == "read":
            kernel.msg_queue.append(lambda: answer(picker, content["args"][0]))

    picker.send = browser
    form["popup_widget"].v_model = True
    before = list(LocalDataSet().list_registered_data()["Name"])
    off_loop(form["register_btn"].fire_event, "click", {})
    assert form["error_snackbar"].v_model is True and form["error_snackbar"].children == [message]
    assert form["snackbar"].v_model is False and form["popup_widget"].v_model is True
    assert list(LocalDataSet().list_registered_data()["Name"]) == before


def test_pump_restores_the_calling_request_even_when_a_handler_fails(kernel, monkeypatch):
    for name in ("stdout", "stderr"):  # the kernel's streams carry parent headers
        monkeypatch.setattr(sys, name, types.SimpleNamespace(parent_header={"msg_id": "cell"}))
    widget = Browser(kernel, [b"abc"])
    f = widget.get_files()[0]["file_obj"]
    shell, own_set_parent = kernel.shell, kernel.shell.set_parent
    seen = []

    def failing_handler():
        shell.set_parent({"msg_id": "other"})  # the sink: changes nothing
        kernel.set_parent(b"other", {"header": {"msg_id": "other"}})
        sys.stdout.parent_header = sys.stderr.parent_header = {"msg_id": "other"}
        seen.append(shell.display_pub.parent_header)
        raise RuntimeError("handler failed")

    kernel.msg_queue.append(failing_handler)
    with pytest.raises(RuntimeError, match="handler failed"):
        off_loop(f.read)
    assert seen == [{"msg_id": "cell"}]
    assert kernel._parent_ident == b"cell" and kernel._parent_header == {"header": {"msg_id": "cell"}}
    assert sys.stdout.parent_header == sys.stderr.parent_header == {"msg_id": "cell"}
    assert shell.set_parent == own_set_parent


def test_without_a_shell_the_first_pump_fails(kernel, monkeypatch):
    widget = Browser(kernel, [b"abc"])
    f = widget.get_files()[0]["file_obj"]
    monkeypatch.setattr(file_pickers, "get_ipython", lambda: None)
    with pytest.raises(AttributeError):
        off_loop(f.read)


def test_running_loop_without_nest_asyncio(kernel, monkeypatch):
    widget = Browser(kernel, [b"abc"])
    f = widget.get_files()[0]["file_obj"]
    monkeypatch.setattr(file_pickers, "has_nest_asyncio", False)

    async def cell():
        return f.read()

    with pytest.raises(RuntimeError, match="^nest_asyncio is required for FileInput when an event loop is "
                                           "already running in the current thread, please run 'pip install "
                                           "nest_asyncio'.$"):
        off_loop(asyncio.run, cell())
    assert widget.sent[-1]["method"] == "read"  # the request left first


def test_readers_ids_routing_and_listeners(kernel):
    a, b = Browser(kernel, [b"ab", b"c"]), Browser(kernel, [b"d"])
    assert QuorixFileInput().get_files() == [] and QuorixFileInput().chunk_listeners == {}
    files = a.get_files() + a.get_files() + b.get_files()
    ids = [f["file_obj"].id for f in files]
    assert ids == list(range(ids[0], ids[0] + 5)) and file_pickers.chunk_listener_id == ids[-1] + 1
    assert sorted(a.chunk_listeners) == ids[:4] and list(b.chunk_listeners) == ids[4:]
    assert [sorted(f) for f in files[:1]] == [["file_obj", "lastModified", "name", "size", "type"]]
    assert files[0]["name"] == "f0.csv" and files[0] is not a.file_info[0]
    # a piece for an id never handed out changes nothing; one for an older selection
    # removes its reader
    piece = {"id": 10 ** 9, "file_index": 0, "offset": 0, "length": 1}
    a.vue_upload(piece, [b"x"])
    first = files[0]["file_obj"]
    a.file_info = [{"name": "new.csv", "size": 1, "lastModified": 0, "type": ""}]
    a.vue_upload({"id": first.id, "file_index": 0, "offset": 0, "length": 1}, [b"x"])
    assert first.id not in a.chunk_listeners and first.chunk_queue == [] and len(a.chunk_listeners) == 3


def test_selection_changes_and_clear(kernel):
    widget = Browser(kernel, [b"abc", b"d"])  # the browser picked two files
    calls = []
    with pytest.raises(ValueError):
        widget.on_event("click", print)
    widget.on_event("change", lambda *a: calls.append(a))
    widget.file_info = [{"name": "x", "size": 3, "lastModified": 0, "type": ""},
                        {"name": "y", "size": 1, "lastModified": 0, "type": ""}]
    assert widget.version == 2 and widget.stats == [0, 0] and widget.total_size_inner == 4
    assert calls == [(widget, "change", widget.file_info)] and calls[0][2] is widget.file_info
    off_loop(widget.get_files()[0]["file_obj"].read)
    assert widget.stats == [3, 0] and widget.total_progress == 75
    off_loop(widget.get_files()[0]["file_obj"].read)
    assert widget.total_progress == 150  # not capped
    widget.clear()
    assert widget.sent[-1] == {"method": "clear", "args": []} and widget.total_progress == 0
    widget.file_info = []  # the browser empties its selection
    assert widget.version == 3 and widget.stats == [] and calls[-1] == (widget, "change", [])


@pytest.mark.parametrize("stats, total, index, count, progress", [
    ([0], 8, 0, 1, 12),        # 12.5 goes to the even neighbour
    ([0, 0], 8, 0, 3, 38),
    ([0, 0], 8, 2, 3, 0),      # an index the selection does not have: not counted
    ([0, 0], 8, -1, 3, 0),     # nor a negative one
    ([0], 0, 0, 0, 0),         # a selection of empty files: no division
])
def test_update_stats(stats, total, index, count, progress):
    widget = QuorixFileInput()
    widget.stats, widget.total_size_inner = list(stats), total
    widget.update_stats(index, count)
    assert widget.total_progress == progress
    expected = list(stats)
    if 0 <= index < len(stats) and total > 0:
        expected[index] += count
    assert widget.stats == expected


def test_new_widget_and_selection_without_handler():
    widget = QuorixFileInput(placeholder="Select a csv file", style_="width: 100%", label="CSV File")
    assert (widget.version, widget.file_info, widget.stats, widget.chunk_listeners) == (0, [], [], {})
    assert widget.multiple and widget.hide_details and not widget.show_progress
    assert widget.placeholder == "Select a csv file" and widget.label == "CSV File"
    widget.file_info = [{"name": "x", "size": 3, "lastModified": 0, "type": ""}]  # no handler: no call
    assert widget.version == 1 and widget.stats == [0]
    template = widget.template
    assert "module.exports" in template and "modules.export" not in template
    for name in ("setFiles", "jupyter_clear", "jupyter_read", "2 * 1024 * 1024", "this.upload("):
        assert name in template
    assert "(total_progress > 0 || progress_indeterminate) && show_progress" in template
    assert ':label="label' in template


class FakeStream:
    """The main thread's shell stream of a kernel that dispatches from its event loop."""

    def __init__(self, socket):
        self.socket, self._recv_callback, self._recv_copy = socket, None, False

    def receiving(self):
        return self._recv_callback is not None

    def stop_on_recv(self):
        self._recv_callback = None

    def on_recv(self, callback, copy=True):
        self._recv_callback, self._recv_copy = callback, copy


class FakeSocket:
    def __init__(self):
        self.messages = []

    def poll(self, timeout):
        return len(self.messages)

    def recv_multipart(self, copy=True):
        return self.messages.pop(0)


class LoopKernel:
    """A kernel without a request queue: its requests arrive on a stream of its event loop."""

    _supports_kernel_subshells = False

    def __init__(self):
        self._parent_ident = {"shell": b"cell", "control": b""}
        self.parent = {"header": {"msg_id": "cell"}}
        self.shell_stream = FakeStream(FakeSocket())
        self.dispatched, self.handed_back = [], []
        self.session = types.SimpleNamespace(
            feed_identities=lambda message, copy: ([], message),
            deserialize=lambda frames, content, copy: {"header": {"msg_type": frames[0]}})
        self.shell_stream.on_recv(lambda message: self.handed_back.append(message[0]), copy=False)

    def get_parent(self, channel="shell"):
        return self.parent

    def set_parent(self, ident, parent, channel="shell"):
        self.parent = parent

    async def dispatch_shell(self, message, subshell_id=None, concurrent=False):
        self.dispatched.append((message[0], concurrent))
        message[1]()


def test_loop_kernels_get_widget_messages_during_the_read(monkeypatch):
    k = LoopKernel()
    shell = FakeShell(k)
    monkeypatch.setattr(file_pickers, "get_ipython", lambda: shell)
    widget = Browser(k, [b"abcdef"])
    widget.answer = False
    f = widget.get_files()[0]["file_obj"]
    socket = k.shell_stream.socket
    piece = {"id": f.id, "request": 1, "file_index": 0, "offset": 0, "length": 6}
    socket.messages = [
        ["execute_request", lambda: None],  # waits until the read is over
        ["comm_msg", lambda: widget._handle_event(None, {"event": "upload", "data": piece}, [b"abcdef"])],
    ]
    stream_during_read = []
    orig_update = widget.update_stats

    def update_stats(index, n):
        stream_during_read.append(k.shell_stream.receiving())
        orig_update(index, n)

    widget.update_stats = update_stats
    assert off_loop(f.read) == b"abcdef"
    assert k.dispatched == [("comm_msg", True)] and stream_during_read == [False]
    assert k.shell_stream.receiving() and k.handed_back == ["execute_request"]
    assert k.parent == {"header": {"msg_id": "cell"}}


def test_the_reader_is_a_raw_stream_of_the_io_framework(kernel):
    widget = Browser(kernel, [b"line one\nline two\n"])
    f = widget.get_files()[0]["file_obj"]
    assert isinstance(f, ClientSideFile) and f.waits == 0 and f.version == widget.version
    assert off_loop(lambda: f.read(4)) == b"line"
    assert off_loop(lambda: f.read(-1)) == b" one\nline two\n"
