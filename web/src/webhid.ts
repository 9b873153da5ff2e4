// The device through WebHID, as the core's transport wants it (device/
// hid_transport_web.cpp): granted devices listed, opened, one 64-byte report
// read or written at a time with a bound, closed from any side. Input reports
// that arrive before they are read wait in a queue per open device.

export const VENDOR_ID = 0x0416;
export const PRODUCT_ID = 0xb500;
export const FILTERS = [{vendorId: VENDOR_ID, productId: PRODUCT_ID}];

interface OpenDevice {
  device: HIDDevice;
  queue: Uint8Array[];
  waiter: ((data: Uint8Array | null) => void) | null;
  open: boolean;
  onReport: (event: HIDInputReportEvent) => void;
}

export class HidGlue {
  private devices: HIDDevice[] = [];
  private handles = new Map<number, OpenDevice>();
  private nextHandle = 1;

  constructor(private readonly hid: HID) {
    // Unplugging ends every open handle of that device at once: a read or write
    // in flight returns failure, as the desktop transport's does.
    hid.addEventListener('disconnect', (event) => this.forget((event as HIDConnectionEvent).device));
  }

  static matches(device: HIDDevice): boolean {
    return device.vendorId === VENDOR_ID && device.productId === PRODUCT_ID;
  }

  async list(): Promise<{vendorId: number; productId: number; index: number}[]> {
    this.devices = (await this.hid.getDevices()).filter(HidGlue.matches);
    return this.devices.map((d, index) => ({vendorId: d.vendorId, productId: d.productId, index}));
  }

  async open(index: number): Promise<number> {
    const device = this.devices[index];
    if (!device) return 0;
    try {
      if (!device.opened) await device.open();
    } catch {
      return 0;
    }
    const handle = this.nextHandle++;
    const entry: OpenDevice = {
      device,
      queue: [],
      waiter: null,
      open: true,
      onReport: (event) => {
        if (event.reportId !== 0) return;
        const data = new Uint8Array(64);
        data.set(new Uint8Array(event.data.buffer, event.data.byteOffset, Math.min(64, event.data.byteLength)));
        if (entry.waiter) {
          const w = entry.waiter;
          entry.waiter = null;
          w(data);
        } else {
          entry.queue.push(data);
        }
      },
    };
    device.addEventListener('inputreport', entry.onReport);
    this.handles.set(handle, entry);
    return handle;
  }

  read(handle: number, timeoutMs: number): Promise<Uint8Array | null> {
    const entry = this.handles.get(handle);
    if (!entry || !entry.open) return Promise.resolve(null);
    const queued = entry.queue.shift();
    if (queued) return Promise.resolve(queued);
    // A poll (the command layer drains late reports before every command)
    // answers at once: a timer of 0 ms is held back 4 ms once timers nest.
    if (timeoutMs <= 0) return Promise.resolve(null);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        entry.waiter = null;
        resolve(null);
      }, timeoutMs);
      entry.waiter = (data) => {
        clearTimeout(timer);
        resolve(data);
      };
    });
  }

  async write(handle: number, data: Uint8Array<ArrayBuffer>, timeoutMs: number): Promise<boolean> {
    const entry = this.handles.get(handle);
    if (!entry || !entry.open) return false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const bound = new Promise<boolean>((resolve) => {
      timer = setTimeout(() => resolve(false), timeoutMs);
    });
    try {
      return await Promise.race([entry.device.sendReport(0, data).then(() => entry.open), bound]);
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  isOpen(handle: number): boolean {
    const entry = this.handles.get(handle);
    return !!entry && entry.open;
  }

  close(handle: number): void {
    const entry = this.handles.get(handle);
    if (!entry) return;
    this.handles.delete(handle);
    this.end(entry);
    entry.device.close().catch(() => undefined);
  }

  private forget(device: HIDDevice): void {
    for (const [handle, entry] of this.handles) {
      if (entry.device !== device) continue;
      this.handles.delete(handle);
      this.end(entry);
    }
  }

  private end(entry: OpenDevice): void {
    entry.open = false;
    entry.device.removeEventListener('inputreport', entry.onReport);
    entry.queue = [];
    if (entry.waiter) {
      const w = entry.waiter;
      entry.waiter = null;
      w(null);
    }
  }
}
