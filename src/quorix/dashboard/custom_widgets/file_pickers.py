"""Browser file upload read in pieces: the file input widget and its file readers.

Picking files sends only their metadata to the kernel (``QuorixFileInput.file_info``); the
bytes stay in the browser.  ``get_files`` hands out one ``ClientSideFile`` per picked file:
a read-only, seekable raw stream whose every read asks the browser for the byte range
("read" message) and receives it as pieces of at most 2 MiB, each one widget message with
one byte buffer ("upload" call, routed by reader id).

One widget may be shown by several front-end views at once (two outputs of one cell, a
dialog whose content is built anew each time it opens), and the widget library keeps
handing the widget's messages to a view even after it left the page.  Every pick is
therefore marked with a token of the view that made it (the "pick" of each file record),
and a read asks for that pick by its token and by a request number: only the view that
holds the pick answers with bytes, a view that is gone answers nothing, and every other
view says at once that it does not hold the file ("missing").  The reader takes only the
pieces of its own request, in order, so the bytes of an earlier pick or of an earlier
request are never read again.

The reader runs inside a notebook cell or a widget handler, so the kernel would only see
the pieces after the caller returns.  It therefore waits in a small coroutine, run to its
end with ``asyncio.run`` (``nest_asyncio`` lets that run inside the kernel's own loop), that
sleeps briefly and lets the kernel dispatch its pending messages (``process_messages``).

Readers fail with "Timeout" when a piece takes longer than their ``timeout``, with
``FileChangedError`` (a message for the user of the upload) when the selection changed
while they waited (``FILE_CHANGED``), when no view of the page holds the picked file any
more (``FILE_GONE``: the page was reloaded, or the picker closed) or when the browser
cannot read it (``FILE_UNREADABLE``), and with "Invalid file state" on every read after
any of these.
"""

import asyncio
import copy
import inspect
import io
import sys
import warnings
from collections.abc import Mapping

import ipyvuetify as v
import traitlets
from IPython import get_ipython

from quorix.exceptions import FileChangedError

# Every reader of every widget takes the next id from this counter.
chunk_listener_id = 0

try:
    import nest_asyncio

    has_nest_asyncio = True
except ModuleNotFoundError:
    has_nest_asyncio = False

_NEST_ASYNCIO_REQUIRED = (
    "nest_asyncio is required for FileInput when an event loop is already running in the "
    "current thread, please run 'pip install nest_asyncio'."
)
_SLEEP = 0.01

FILE_CHANGED = ("File changed: the file selection changed while the file was being read. "
                "Pick the file again, then retry.")
FILE_GONE = ("The picked file is no longer held by the page (it was reloaded, or the file input was "
             "closed). Pick the file again, then retry.")
FILE_UNREADABLE = "The browser could not read the picked file (%s). Pick the file again, then retry."

# How long a read waits for the view holding the file once another view said it does not
# hold it: every view answers a request at once, so the holder's word follows within moments.
MISSING_GRACE = 2.0


def set_parent_sink(*args):
    """Stands in for the shell's ``set_parent`` while messages are pumped: does nothing."""
    return None


def _kernel_parent(kernel):
    """The identity and the message of the request the kernel is executing."""
    ident = kernel._parent_ident
    if isinstance(ident, Mapping):  # ipykernel >= 6 keeps one identity per channel
        ident = ident["shell"]
    if hasattr(kernel, "get_parent"):
        parent = kernel.get_parent("shell")
    else:
        parent = kernel._parent_header
    return ident, parent


_COMM_MESSAGES = {"comm_open", "comm_msg", "comm_close"}

# Shell streams held by the reads in progress (innermost last), see ``_HeldShellMessages``.
_held = []


def _main_shell_stream(kernel):
    """The stream that delivers the kernel's shell requests on this thread, or None."""
    if getattr(kernel, "_supports_kernel_subshells", False):
        thread = getattr(kernel, "shell_channel_thread", None)
        manager = getattr(thread, "manager", None)
        pair = getattr(manager, "_shell_channel_to_main", None)
        return getattr(pair, "to_stream", None)
    return getattr(kernel, "shell_stream", None)


def _driven_here(stream):
    """Whether ``stream`` is driven by this thread's running event loop (when it names its loop)."""
    loop = getattr(getattr(stream, "io_loop", None), "asyncio_loop", None)
    if loop is None:
        return True
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


class _HeldShellMessages:
    """Take the kernel's shell requests out of its event loop's hands while a read waits.

    Kernels that dispatch requests from their event loop (ipykernel 7) run every request
    of the main shell in one persistent context, which cannot be entered again from a loop
    nested inside a running request: a widget message handled there would be lost.  While
    this is held, the stream stops receiving and ``process_messages`` takes the requests
    from its socket itself: widget (comm) messages are dispatched at once, other requests
    are handed back to the kernel, in their order, when the read ends.  Kernels that queue
    their requests (``msg_queue``) need none of this.
    """

    def __init__(self):
        self.stream = self.callback = None
        self.copy = False
        self.deferred = []

    def __enter__(self):
        shell = get_ipython()
        kernel = getattr(shell, "kernel", None)
        if kernel is None or hasattr(kernel, "msg_queue"):
            return self
        stream = _main_shell_stream(kernel)
        if stream is not None and not _driven_here(stream):
            stream = None  # a read on another thread (a subshell) leaves the main stream alone
        outer = next((h for h in reversed(_held) if h.stream is not None), None)
        if outer is not None:
            self.stream, self.kernel, self.copy = outer.stream, kernel, outer.copy
            self.deferred = outer.deferred  # handed back when the outermost read ends
        elif stream is not None and stream.receiving():
            self.stream, self.kernel = stream, kernel
            self.callback, self.copy = stream._recv_callback, stream._recv_copy
            stream.stop_on_recv()
        _held.append(self)
        return self

    def __exit__(self, *exc):
        if self in _held:
            _held.remove(self)
        if self.callback is not None:
            self.stream.on_recv(self.callback, copy=self.copy)
            deferred = list(self.deferred)
            del self.deferred[:]
            for message in deferred:
                result = self.callback(message)
                if inspect.isawaitable(result):
                    asyncio.ensure_future(result)
        return False

    async def pump(self):
        socket = self.stream.socket
        session = self.kernel.session
        while socket.poll(0):
            message = socket.recv_multipart(copy=self.copy)
            try:
                _, frames = session.feed_identities(message, copy=self.copy)
                msg_type = session.deserialize(frames, content=False, copy=self.copy)["header"]["msg_type"]
            except Exception:
                msg_type = None
            if msg_type in _COMM_MESSAGES:
                await self.kernel.dispatch_shell(message, subshell_id=None, concurrent=True)
            else:
                self.deferred.append(message)


async def process_messages():
    """Dispatch the kernel's pending messages, then restore the calling request's context.

    While the messages are handled the shell's parent switching is disabled; afterwards
    (also when a handler raised) the kernel's parent, the parent headers of standard
    output, standard error and the display publisher, and the shell's ``set_parent`` are
    what they were before.  Kernels that queue their requests (``msg_queue``) are pumped
    one request at a time; for kernels that dispatch from their event loop the requests
    held by the running read are handled (see ``_HeldShellMessages``), or, outside a
    read, the loop is given one turn.
    """
    shell = get_ipython()
    kernel = shell.kernel
    ident, parent = _kernel_parent(kernel)
    streams = (sys.stdout, sys.stderr, shell.display_pub)
    headers = [getattr(s, "parent_header", None) for s in streams]
    set_parent = shell.set_parent
    shell.set_parent = set_parent_sink
    try:
        queue = getattr(kernel, "msg_queue", None)
        if queue is not None and hasattr(kernel, "do_one_iteration"):
            while not queue.empty():
                await kernel.do_one_iteration()
        elif _held and _held[-1].stream is not None:
            await _held[-1].pump()
        else:
            await asyncio.sleep(0)
    finally:
        kernel.set_parent(ident, parent)
        for stream, header in zip(streams, headers):
            if header is not None:
                stream.parent_header = header
        shell.set_parent = set_parent


def _has_event_loop():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            asyncio.get_event_loop()
        except RuntimeError:
            return False
    return True


class ClientSideFile(io.RawIOBase):
    """One picked file of a ``QuorixFileInput``, read from the browser in pieces.

    Parameters
    ----------
    widget : QuorixFileInput
        The widget whose selection holds the file.
    file_index : int
        The file's position in the widget's ``file_info``.
    timeout : float, default 30
        The longest wait for one piece, in seconds.
    """

    def __init__(self, widget, file_index, timeout=30):
        global chunk_listener_id
        super().__init__()
        self.id = chunk_listener_id
        self.widget = widget
        self.version = widget.version
        self.file_index = file_index
        self.timeout = timeout
        self.valid = True
        self.offset = 0
        record = widget.file_info[file_index]
        self.size = record["size"]
        # the token of the pick the file belongs to, and the number of this reader's last request
        self.pick = record.get("pick")
        self.request = 0
        self.chunk_queue = []
        widget.chunk_listeners[self.id] = self
        chunk_listener_id += 1
        self.waits = 0

    def handle_chunk(self, content, buffer):
        """Queue one answer that arrived from the browser: a piece of bytes (``buffer``), or a
        view's word on the request ("status" "reading", "missing" or "error", no buffer)."""
        content["buffer"] = buffer
        self.chunk_queue.append(content)

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self.offset + offset
        elif whence == io.SEEK_END:
            position = self.size + offset
        else:
            raise ValueError("whence " + str(whence) + " invalid")
        self.offset = position
        return position

    def tell(self):
        return self.offset

    def readall(self):
        return self.read(max(self.size - self.offset, 0))

    def readinto(self, buffer):
        """Fill the start of ``buffer`` from the position on; return the number of bytes."""
        if not self.valid:
            raise Exception("Invalid file state")
        if self.offset < 0:
            raise ValueError("Cannot read from the negative position %d." % self.offset)
        view = memoryview(buffer).cast("B")
        remaining = max(self.size - self.offset, 0)
        count = min(remaining, view.nbytes)
        self.request += 1
        request = self.request
        # answers of earlier requests (a failed or abandoned read) are never taken for this one
        self.chunk_queue = [entry for entry in self.chunk_queue if entry.get("request") == request]
        self.widget.send({"method": "read", "args": [
            {"file_index": self.file_index, "offset": self.offset, "length": count, "id": self.id,
             "pick": self.pick, "request": request}]})
        max_polls = self.timeout / _SLEEP
        grace_polls = MISSING_GRACE / _SLEEP

        def fail(error):
            self.valid = False
            raise error

        async def read_all():
            received = 0
            holder = False  # the view holding the file said it reads it
            missing = None  # polls since a view said it does not hold the file
            while received < count:
                polls = 0
                while not self.chunk_queue:
                    polls += 1
                    if missing is not None:
                        missing += 1
                    if self.version != self.widget.version:
                        fail(FileChangedError(FILE_CHANGED))
                    if not holder and missing is not None and missing > grace_polls:
                        fail(FileChangedError(FILE_GONE))
                    if polls > max_polls:
                        fail(Exception("Timeout"))
                    await asyncio.sleep(_SLEEP)
                    await process_messages()
                self.waits += polls
                piece = self.chunk_queue.pop(0)
                if piece.get("request") != request:
                    continue
                status = piece.get("status")
                if status == "reading":
                    holder = True
                    continue
                if status == "missing":
                    missing = 0 if missing is None else missing
                    continue
                if status == "error":
                    fail(FileChangedError(FILE_UNREADABLE % piece.get("message", "unknown error")))
                n = piece.get("length")
                data = memoryview(piece["buffer"]).cast("B") if piece.get("buffer") is not None else None
                if data is None or data.nbytes != n or received + n > count:
                    fail(Exception("A piece of %d bytes announced as %s does not fit the %d bytes left to read"
                                   % (0 if data is None else data.nbytes, n, count - received)))
                if piece.get("offset") != self.offset:
                    fail(Exception("A piece starting at byte %s came where byte %d was expected"
                                   % (piece.get("offset"), self.offset)))
                view[received:received + n] = data
                received += n
                self.offset += n
                self.widget.update_stats(self.file_index, n)
                await process_messages()

        if _has_event_loop():
            if not has_nest_asyncio:
                raise RuntimeError(_NEST_ASYNCIO_REQUIRED)
            nest_asyncio.apply()
        with _HeldShellMessages():
            asyncio.run(read_all())
        return count


class QuorixFileInput(v.VuetifyTemplate):
    """A file picker that keeps the picked files in the browser until they are read.

    ``file_info`` holds one record {"name", "size", "lastModified", "type", "pick"} per
    picked file ("pick": the token of the pick, the same for every file of one pick);
    ``get_files`` returns those records with a reader under "file_obj".  The
    handler given to ``on_event("change", func)`` is called as
    ``func(widget, "change", file_info)`` on every new selection.
    """

    data = traitlets.Unicode("{myfiles: undefined}").tag(sync=True)
    file_info = traitlets.List([]).tag(sync=True)
    version = traitlets.Int(0).tag(sync=True)
    multiple = traitlets.Bool(True).tag(sync=True)
    disabled = traitlets.Bool(False).tag(sync=True)
    directory = traitlets.Bool(False).tag(sync=True)
    accept = traitlets.Unicode("").tag(sync=True)
    total_progress = traitlets.Int(0).tag(sync=True)
    show_progress = traitlets.Bool(False).tag(sync=True)
    progress_indeterminate = traitlets.Bool(False).tag(sync=True)
    class_ = traitlets.Unicode("").tag(sync=True)
    style_ = traitlets.Unicode("").tag(sync=True)
    loading = traitlets.Bool(False).tag(sync=True)
    hide_details = traitlets.Bool(True).tag(sync=True)
    show_size = traitlets.Bool(False).tag(sync=True)
    placeholder = traitlets.Unicode("").tag(sync=True)
    # the control's label (the registry's upload dialog names its field "CSV File")
    label = traitlets.Unicode("").tag(sync=True)

    total_progress_inner = 0
    total_size_inner = 0

    def __init__(self, **kwargs):
        self.chunk_listeners = {}
        self.stats = []
        super().__init__(**kwargs)

    def on_event(self, event, func):
        """Call ``func(widget, event, file_info)`` on every new selection ("change" only)."""
        if event != "change":
            raise ValueError("Only the event 'change' is supported, got %r." % (event,))
        widget = self

        def change_func(data):
            func(widget, event, data)

        self.vue_change_func = change_func

    def get_files(self, timeout=30):
        """One record per picked file, each with a new reader under "file_obj"."""
        files = []
        for index, info in enumerate(self.file_info):
            record = copy.deepcopy(info)
            record["file_obj"] = ClientSideFile(self, index, timeout)
            files.append(record)
        return files

    def clear(self):
        """Empty the selection: here at once (the view that holds it may be gone already),
        and in the view that made the pick, which the message names by its token (a
        selection without one is cleared in every view)."""
        picks = sorted({info.get("pick") for info in self.file_info if info.get("pick")})
        self.reset_stats()
        if self.file_info:
            self.file_info = []
        self.send({"method": "clear", "args": picks[:1]})

    def reset_stats(self):
        self.stats = [0 for _ in self.file_info]
        self.total_progress = 0
        self.total_progress_inner = 0
        self.total_size_inner = sum(info["size"] for info in self.file_info)

    def update_stats(self, file_index, bytes_read):
        """Count ``bytes_read`` for that file and update the whole-percent progress.

        A piece consumed after the selection changed may name a file the new selection
        does not have, or come when the selection's total size is 0: it is not counted.
        """
        if not 0 <= file_index < len(self.stats) or self.total_size_inner <= 0:
            return
        self.stats[file_index] += bytes_read
        percent = round(sum(self.stats) / self.total_size_inner * 100)
        if percent != self.total_progress_inner:
            self.total_progress_inner = percent
            self.total_progress = percent

    def vue_upload(self, content, buffers=None):
        """One answer from the browser: hand it to its reader, if that reader is current."""
        listener_id = content.get("id")
        listener = self.chunk_listeners.get(listener_id)
        if listener is None:
            return
        if listener.version != self.version:
            del self.chunk_listeners[listener_id]
            return
        listener.handle_chunk(content, buffers[0] if buffers else None)

    @traitlets.observe("file_info")
    def _file_info_changed(self, change):
        self.version += 1
        self.reset_stats()
        handler = self.__dict__.get("vue_change_func")
        if handler is not None:
            handler(self.file_info)

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <div>
    <v-file-input v-model="myfiles" :disabled="disabled" :multiple="multiple" :counter="multiple"
                  show-size variant="outlined" clearable density="compact" chips
                  @update:model-value="setFiles" :webkitdirectory="directory" :directory="directory"
                  :accept="accept" :class="class_" :style="style_" :loading="loading"
                  :hide-details="hide_details" :show-size="show_size" :placeholder="placeholder"
                  :label="label || undefined">
    </v-file-input>
    <v-progress-linear v-if="(total_progress > 0 || progress_indeterminate) && show_progress"
                       :indeterminate="progress_indeterminate"
                       :model-value="progress_indeterminate ? 0 : total_progress">
    </v-progress-linear>
  </div>
</template>
<script>
// One pick, one token: the view that made it holds the files and is the only one that
// reads them.  The widget library keeps delivering the model's messages to a view after it
// left the page (a closed dialog builds its content anew), so a view that is gone answers
// nothing, and a view that does not hold the pick asked for says so at once.
module.exports = {
  data() {
    return {myfiles: undefined};
  },
  created() {
    this.chunk_size = 2 * 1024 * 1024;
    this.native_file_info = [];
    this.own_pick = null;
    this.gone = false;
  },
  beforeUnmount() {
    this.gone = true;
    this.native_file_info = [];
    this.own_pick = null;
  },
  watch: {
    file_info(records) {
      // another view picked: this one's files are an earlier pick, never read again
      const pick = records && records.length ? records[0].pick : null;
      if (pick && pick !== this.own_pick && this.own_pick !== null) {
        this.native_file_info = [];
        this.own_pick = null;
        this.myfiles = undefined;
      }
    },
  },
  methods: {
    newPickToken() {
      if (window.crypto && window.crypto.randomUUID) {
        return window.crypto.randomUUID();
      }
      return Date.now().toString(36) + "-" + Math.random().toString(36).slice(2);
    },
    setFiles(e) {
      if (this.gone) {
        return;
      }
      const files = !e ? [] : (Array.isArray(e) ? e : [e]);
      if (!files.length) {
        // only the view holding the pick empties it: another view's pick is not its own to drop
        if (this.own_pick !== null) {
          this.native_file_info = [];
          this.own_pick = null;
          this.file_info = [];
        }
        return;
      }
      const pick = this.newPickToken();
      this.own_pick = pick;
      this.native_file_info = files;
      this.file_info = files.map(f => ({name: f.name, size: f.size, lastModified: f.lastModified,
                                        type: f.type, pick: pick}));
    },
    jupyter_clear(pick) {
      if (this.gone || (pick && pick !== this.own_pick)) {
        return;
      }
      this.myfiles = undefined;
      this.native_file_info = [];
      this.own_pick = null;
    },
    jupyter_read(request) {
      if (this.gone) {
        return;
      }
      const {id, file_index, offset, length, pick} = request;
      const number = request.request;
      const holds = !!pick && pick === this.own_pick;
      const file = holds ? this.native_file_info[file_index] : undefined;
      if (!file) {
        this.upload({id, request: number, status: "missing"});
        return;
      }
      this.upload({id, request: number, status: "reading"});
      let to_do = length;
      let sub_offset = offset;
      (async () => {
        try {
          while (to_do > 0) {
            if (this.gone || this.own_pick !== pick) {
              this.upload({id, request: number, status: "missing"});
              return;
            }
            const sub_length = Math.min(to_do, this.chunk_size);
            const buffer = await file.slice(sub_offset, sub_offset + sub_length).arrayBuffer();
            if (buffer.byteLength !== sub_length) {
              throw new Error("it has changed since it was picked");
            }
            this.upload({id, request: number, file_index, offset: sub_offset, length: sub_length}, [buffer]);
            to_do -= sub_length;
            sub_offset += sub_length;
          }
        } catch (error) {
          this.upload({id, request: number, status: "error",
                       message: String((error && error.message) || error)});
        }
      })();
    },
  },
};
</script>
"""
