import { progressView } from "./panels";

export interface ProgressPanelProps {
  isDownloading: boolean;
  statusMessage: string;
  progressPercent: number;
  etaSeconds: number;
  speedBytes: number;
}

export function ProgressPanel(props: ProgressPanelProps) {
  if (!props.isDownloading) return null;
  const view = progressView(props);
  return (
    <section class="panel progress-panel">
      {view.status !== null && <p class="status-line">{view.status}</p>}
      <div class="progress-row">
        <span class="progress-percent">{view.percent}</span>
        {view.remaining !== null && <span class="progress-remaining">{view.remaining}</span>}
      </div>
      <div
        class="progress-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={view.barWidth}
      >
        <div class="progress-fill" style={{ width: `${view.barWidth}%` }} />
      </div>
      {view.speed !== null && <p class="progress-speed">{view.speed}</p>}
    </section>
  );
}
