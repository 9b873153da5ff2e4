// The page's dialogs: message boxes, the province dialog over the core's
// ProvinceDialogModel and the settings dialog over its SettingsDialogModel.
// Each is a <dialog> with fixed ids and data attributes that tests read.

export type Answer = 'ok' | 'yes' | 'no';

let dialogs = 0;
// A dialog named by its caption, for screen readers.
function captioned(dialog: HTMLElement, caption: string): void {
  const id = `dialog-caption-${++dialogs}`;
  dialog.append(el('div', {class: 'caption', id}, caption));
  dialog.setAttribute('aria-labelledby', id);
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: Record<string, string> = {}, text = '') {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) e.setAttribute(k, v);
  if (text) e.textContent = text;
  return e;
}

// kind 0: OK only; 1: Yes/No, No the default; 2: Yes/No, Yes the default;
// 3: as 2, answered only by a button (Escape does nothing).
// icon 0: information, 1: error. `detail`: the reason behind the text, shown
// under it (the desktop box's detailed text).
export function message(text: string, caption: string, icon: number, kind: number, detail = ''): Promise<Answer> {
  const dialog = el('dialog', {class: 'message ' + (icon === 1 ? 'error' : 'information')});
  if (icon === 1 || kind !== 0) dialog.setAttribute('role', 'alertdialog');
  captioned(dialog, caption);
  const body = el('div', {class: 'body'});
  body.append(el('span', {class: 'icon', 'aria-hidden': 'true'}, icon === 1 ? '✖' : 'ℹ'));
  const texts = el('div', {class: 'texts'});
  const textId = `dialog-text-${dialogs}`;
  texts.append(el('p', {class: 'text', id: textId}, text));
  dialog.setAttribute('aria-describedby', textId);
  if (detail) texts.append(el('p', {class: 'detail'}, detail));
  body.append(texts);
  dialog.append(body);
  const buttons = el('div', {class: 'buttons'});
  const answers: [Answer, string][] = kind === 0 ? [['ok', '确定']] : [['yes', '是(Y)'], ['no', '否(N)']];
  for (const [answer, label] of answers) buttons.append(el('button', {type: 'button', 'data-answer': answer}, label));
  dialog.append(buttons);
  document.body.append(dialog);
  return new Promise((resolve) => {
    const done = (answer: Answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    buttons.addEventListener('click', (event) => {
      const answer = (event.target as HTMLElement).closest('button')?.dataset.answer as Answer | undefined;
      if (answer) done(answer);
    });
    // Escape is the box's close button: No for a question, OK for a message;
    // nothing for a question only a button answers.
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      if (kind !== 3) done(kind === 0 ? 'ok' : 'no');
    });
    dialog.showModal();
    const preferred = kind >= 2 ? 'yes' : kind === 1 ? 'no' : 'ok';
    (buttons.querySelector(`[data-answer="${preferred}"]`) as HTMLButtonElement).focus();
  });
}

// ---- Province dialog

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface ProvinceLayout {
  widthDu: number;
  heightDu: number;
  caption: string;
  ok: string;
  hint: string;
  national: string;
  label: string;
  okRect: Rect;
  countLabelRect: Rect;
  hintRect: Rect;
  nationalRect: Rect;
  boxes: (Rect & {name: string})[];
}
interface Step {
  action: 'stay' | 'closeOk' | 'message' | 'askYesNo';
  text: string;
}
interface ProvinceState {
  ticked: boolean[];
  national: boolean;
  label: string;
  selection: string;
}
export interface ProvinceModel {
  click(index: number, nowTicked: boolean): Step;
  clickNational(nowTicked: boolean): void;
  pressOk(): Step;
  state(): ProvinceState;
}

function place(e: HTMLElement, r: Rect, layout: ProvinceLayout): void {
  // Dialog units as fractions of the template, so the boxes stay on their
  // provinces at any size of the map.
  e.style.left = `${(100 * r.x) / layout.widthDu}%`;
  e.style.top = `${(100 * r.y) / layout.heightDu}%`;
  e.style.width = `${(100 * r.width) / layout.widthDu}%`;
  e.style.height = `${(100 * r.height) / layout.heightDu}%`;
}

export function provinceDialog(layout: ProvinceLayout, model: ProvinceModel, mapUrl: string): Promise<string> {
  let dialog = document.getElementById('provinces') as HTMLDialogElement | null;
  if (!dialog) {
    dialog = el('dialog', {id: 'provinces'}) as HTMLDialogElement;
    captioned(dialog, layout.caption);
    const sheet = el('div', {class: 'sheet'});
    sheet.style.aspectRatio = `${layout.widthDu} / ${layout.heightDu}`;
    const map = el('img', {class: 'map', src: mapUrl, alt: ''});
    sheet.append(map);
    const count = el('div', {id: 'province-count', class: 'label'}, layout.label);
    place(count, layout.countLabelRect, layout);
    const hint = el('div', {class: 'label hint'}, layout.hint);
    place(hint, layout.hintRect, layout);
    sheet.append(count, hint);
    layout.boxes.forEach((box, index) => {
      const label = el('label', {class: 'province'});
      const input = el('input', {type: 'checkbox', 'data-province': box.name, 'data-index': String(index)});
      label.append(input, document.createTextNode(box.name));
      place(label, box, layout);
      sheet.append(label);
    });
    const national = el('label', {class: 'national'});
    national.append(el('input', {type: 'checkbox', id: 'national'}), document.createTextNode(layout.national));
    place(national, layout.nationalRect, layout);
    const ok = el('button', {type: 'button', id: 'provinces-ok'}, layout.ok);
    place(ok, layout.okRect, layout);
    sheet.append(national, ok);
    dialog.append(sheet);
    document.body.append(dialog);
  }
  const d = dialog;
  const show = (state: ProvinceState) => {
    d.querySelectorAll<HTMLInputElement>('input[data-province]').forEach((input) => {
      input.checked = state.ticked[Number(input.dataset.index)];
    });
    (d.querySelector('#national') as HTMLInputElement).checked = state.national;
    (d.querySelector('#province-count') as HTMLElement).textContent = state.label;
  };
  show(model.state());
  return new Promise((resolve) => {
    let busy = false;
    const finish = (answer: string) => {
      d.removeEventListener('change', onChange);
      d.removeEventListener('cancel', onCancel);
      ok.removeEventListener('click', onOk);
      d.close();
      resolve(answer);
    };
    const onChange = async (event: Event) => {
      const input = event.target as HTMLInputElement;
      if (input.id === 'national') {
        model.clickNational(input.checked);
      } else if (input.dataset.index !== undefined) {
        const step = model.click(Number(input.dataset.index), input.checked);
        if (step.action === 'message') {
          show(model.state());
          busy = true;
          await message(step.text, layout.caption, 0, 0);
          busy = false;
        }
      }
      show(model.state());
    };
    const onOk = async () => {
      if (busy) return;
      const step = model.pressOk();
      busy = true;
      if (step.action === 'closeOk') {
        busy = false;
        return finish(model.state().selection);
      }
      if (step.action === 'message') await message(step.text, layout.caption, 0, 0);
      if (step.action === 'askYesNo' && (await message(step.text, layout.caption, 0, 1)) === 'yes') {
        busy = false;
        return finish(model.state().selection);
      }
      busy = false;
    };
    const onCancel = (event: Event) => {
      event.preventDefault();
      if (!busy) finish('');
    };
    const ok = d.querySelector('#provinces-ok') as HTMLButtonElement;
    d.addEventListener('change', onChange);
    d.addEventListener('cancel', onCancel);
    ok.addEventListener('click', onOk);
    d.showModal();
  });
}

// ---- Settings dialog

export interface SettingsView {
  title: string;
  settingsKind: number;
  perEntryList: boolean;
  bands: {index: number; label: string; on: boolean; column: number}[];
  showFrequency: boolean | null;
  timeZone: number | null;
  brightStart: number | null;
  brightEnd: number | null;
  labels: Record<string, string>;
}

// Resolves with true once OK was accepted (`pressOk` returned ''), false when left.
export function settingsDialog(
  view: SettingsView,
  pressOk: (timeZone: string, brightStart: string, brightEnd: string, bands: string, showFrequency: boolean) => string,
  caption: string,
): Promise<boolean> {
  document.getElementById('settings-dialog')?.remove();
  const dialog = el('dialog', {id: 'settings-dialog'}) as HTMLDialogElement;
  captioned(dialog, view.title);
  const form = el('form', {method: 'dialog'});
  const columns = el('div', {class: 'bands'});
  const col1 = el('div', {class: 'column'});
  const col2 = el('div', {class: 'column'});
  columns.append(col1, col2);
  for (const band of view.bands) {
    const label = el('label');
    const input = el('input', {type: 'checkbox', name: 'bands', 'data-index': String(band.index)}) as HTMLInputElement;
    input.checked = band.on;
    label.append(input, document.createTextNode(band.label));
    (band.column === 2 ? col2 : col1).append(label);
  }
  form.append(columns);
  const values = el('div', {class: 'values'});
  for (const key of ['timeZone', 'brightStart', 'brightEnd'] as const) {
    const value = view[key];
    if (value === null) continue;
    const label = el('label');
    label.append(el('span', {}, view.labels[key]));
    label.append(el('input', {type: 'text', name: key, value: String(value)}));
    values.append(label);
  }
  if (view.showFrequency !== null) {
    const label = el('label');
    const input = el('input', {type: 'checkbox', name: 'showFrequency'}) as HTMLInputElement;
    input.checked = view.showFrequency;
    label.append(input, document.createTextNode(view.labels.showFrequency));
    values.append(label);
  }
  form.append(values);
  const buttons = el('div', {class: 'buttons'});
  const ok = el('button', {type: 'button', id: 'settings-ok'}, view.labels.ok);
  const cancel = el('button', {type: 'button', id: 'settings-cancel'}, view.labels.cancel);
  buttons.append(ok, cancel);
  form.append(buttons);
  dialog.append(form);
  document.body.append(dialog);
  return new Promise((resolve) => {
    const finish = (accepted: boolean) => {
      dialog.close();
      dialog.remove();
      resolve(accepted);
    };
    const text = (name: string) => (form.querySelector(`[name="${name}"]`) as HTMLInputElement | null)?.value ?? '';
    ok.addEventListener('click', async () => {
      const bands = Array.from(form.querySelectorAll<HTMLInputElement>('input[name="bands"]'))
        .map((input) => (input.checked ? '1' : '0'))
        .join('');
      const showFrequency = (form.querySelector('[name="showFrequency"]') as HTMLInputElement | null)?.checked ?? false;
      const refusal = pressOk(text('timeZone'), text('brightStart'), text('brightEnd'), bands, showFrequency);
      if (refusal === '') return finish(true);
      await message(refusal, caption, 0, 0);
    });
    cancel.addEventListener('click', () => finish(false));
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      finish(false);
    });
    dialog.showModal();
  });
}
